// One package build from the command line's options to the published
// executable, and the summary of what went into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "format/failure.h"
#include "builder/options/options.h"
#include "builder/compression/xz_encoder.h"
#include "format/signature.h"

namespace quibor::pack {

struct BuildHooks {
    std::function<void(std::string_view)> warn;  // one line, without program name
    Progress progress;                            // while compressing
    std::function<void(const CompressionPlan&)> compression_started;
};

struct Summary {
    std::size_t digest_item_size = 0;
    std::size_t script_item_size = 0;
    std::uint64_t payload_item_size = 0;
    std::size_t build_info_size = 0;
    std::uint64_t archive_size = 0;
    CompressionPlan compression;
    std::size_t members = 0;
    std::optional<std::string> digest_text;  // none when the digest item isn't hexadecimal
    std::string payload_sha256;
    std::string build_info;
    std::optional<Key> generated_digest_key;  // keys not given on the command line
    std::optional<Key> generated_script_key;
    Key digest_key{};
    Key script_key{};
    std::string_view digest_key_origin;  // "derived from the inputs", "given" or "random"
    std::string_view script_key_origin;
    Target target = Target::native;
    std::string output;
    std::optional<format::KeyId> signature_key_id;  // none when unsigned
    std::string_view signer;                        // "--sign-key" or "--sign-command"
    std::string package_sha256;  // of the published file
    std::uint64_t package_bytes = 0;
};

// SOURCE_DATE_EPOCH as the limit of modification times: nothing when unset
// or empty, a failure when it is not a decimal number of seconds.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Failure> source_date_epoch(const char* value);

[[nodiscard]] std::expected<Summary, Failure> build_package(const Options& options, const BuildHooks& hooks);

std::string format_summary(const Summary& summary);
// The keys of quibor-inspect --json where they apply, plus output, target,
// the segments and threads of the compression and the generated keys;
// tool_version is `version`.
std::string format_summary_json(const Summary& summary, std::string_view version);

}  // namespace quibor::pack
