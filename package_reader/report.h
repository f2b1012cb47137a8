// Everything quibor-inspect finds out about a located package, and its two
// printed forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package_reader/package_items.h"
#include "package/tar_check.h"

namespace quibor::inspect {

struct Report {
    std::string machine;                // "x86_64", "aarch64", "armhf", or "unknown"
    std::string glibc_floor;            // "2.17", "static", or "unknown"
    std::optional<std::string> digest;  // none when the digest item is not hexadecimal
    std::string payload_sha256;
    bool digest_matches = false;
    bool payload_format_ok = false;  // the .xz rules and, when checked, the archive rules
    bool archive_checked = false;
    std::string_view build_info;
    std::uint64_t digest_item_bytes = 0;
    std::uint64_t script_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t payload_uncompressed_bytes = 0;
    std::uint64_t members = 0;
    std::vector<std::string> problems;  // empty when the package is intact
};

// check_archive: decompress the payload and apply the archive rules (the
// slow part); without it members stay 0.
Report inspect_package(const PackageItems& package, bool check_archive);

// The payload's archive decompressed and checked, each member handed to
// `each`; the problems are empty when it passed.
std::vector<std::string> walk_payload_archive(std::string_view payload, const pack::MemberVisitor& each,
                                              std::uint64_t* members = nullptr,
                                              std::uint64_t* uncompressed = nullptr);

std::string report_text(const Report& report, std::string_view path);
std::string report_json(const Report& report);

// A member as `tar -tv` shows it: mode, owner/group, size, time (UTC), name.
std::string listing_line(const pack::tar::Member& member);

}  // namespace quibor::inspect
