// Everything quibor-inspect finds out about a located package, and its two
// printed forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "examine/package_file.h"
#include "examine/package_items.h"
#include "examine/signature.h"
#include "format/failure.h"
#include "format/tar_check.h"

namespace quibor::inspect {

struct Report {
    std::string package_sha256;         // of the whole file, when it was read
    std::uint64_t package_bytes = 0;
    std::string tool_version;           // of the quibor-inspect that made the report
    std::string machine;                // "x86_64", "aarch64", "armhf", or "unknown"
    std::string glibc_floor;            // "2.17", "static", or "unknown"
    std::optional<std::string> digest;  // none when the digest item is not hexadecimal
    std::string payload_sha256;
    bool digest_matches = false;
    bool payload_format_ok = false;  // the .xz rules and, when checked, the archive rules
    bool archive_checked = false;
    std::string build_info;
    std::uint64_t digest_item_bytes = 0;
    std::uint64_t script_bytes = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t payload_uncompressed_bytes = 0;
    std::uint64_t members = 0;
    // Set by the caller from check_signature, without the bytes.
    SignatureCheck signature;
    std::vector<std::string> problems;  // empty when every check passed
};

// check_archive: decompress the payload and apply the archive rules (the
// slow part); without it members stay 0. hash_file: read the whole file, in
// the payload's pass, for package_sha256; without it, only where the checks
// look. The failure: the file could not be read, which says nothing about
// the package.
[[nodiscard]] std::expected<Report, pack::Failure> inspect_package(const PackageFile& file, const PackageItems& package,
                                                                   bool check_archive, bool hash_file = false);

// What one reading of the payload item finds.
struct PayloadCheck {
    std::string sha256;
    std::uint64_t uncompressed_bytes = 0;  // from the index without the archive, else as decompressed
    std::uint64_t members = 0;
    std::vector<std::string> problems;  // empty when it passed
};

// Reads the payload once, in pieces, for its SHA-256, the .xz rules and, with
// `decompress`, the archive rules on the data as it is decompressed, each
// member handed to `each`. However far the data expands, it holds only the
// decoder's dictionary and a few buffers. A decompression problem is the one
// reported, since it makes whatever the archive checks found meaningless.
// With `whole_file`, the whole file goes through it too, in the same pass.
[[nodiscard]] std::expected<PayloadCheck, pack::Failure> check_payload(const PackageFile& file, Region payload,
                                                                       bool decompress,
                                                                       const pack::MemberVisitor& each = {},
                                                                       pack::Sha256* whole_file = nullptr);

std::string report_text(const Report& report, std::string_view path);
std::string report_json(const Report& report);

// A member as `tar -tv` shows it: mode, owner/group, size, time (UTC), name.
std::string listing_line(const pack::tar::Member& member);
// The same as one JSON object on one line: name, type ("file", "directory"
// or "symlink"), mode (octal digits), size, mtime (seconds since 1970, UTC)
// and, for a symbolic link, target.
std::string listing_json(const pack::tar::Member& member);

}  // namespace quibor::inspect
