// Payload items that expand far beyond their own size, for the memory
// bounds of the checks: the archive holds quibor_app/ and one file of zero
// bytes, and the .xz stream keeps every payload rule (one block that records
// both sizes, LZMA2 with a 64 MiB dictionary, CRC64). It is made without
// compressing gigabytes: one LZMA2 chunk run of a 2 MiB stretch of zeros is
// repeated, each copy starting with a dictionary reset, as LZMA2 allows.
#pragma once

#include <cstdint>
#include <string>

namespace quibor::testing {

inline constexpr std::string_view kZeroFileName = "quibor_app/zeros";

// The .xz stream of that archive with a file of `file_bytes` zeros (a
// multiple of 512); `archive_bytes` gets the archive's size.
std::string zero_payload(std::uint64_t file_bytes, std::uint64_t* archive_bytes = nullptr);

}  // namespace quibor::testing
