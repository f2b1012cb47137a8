// The payload's .xz stream: one stream with check CRC64, one block whose
// header records both the compressed and the uncompressed size, one LZMA2
// filter with a 64 MiB dictionary, an index with one record, no padding.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "package/error.h"

namespace quibor::pack {

inline constexpr std::uint32_t payload_dictionary_size = 64u << 20;

// Called now and then while compressing with the input bytes consumed so far.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

[[nodiscard]] std::expected<std::string, Failure> xz_compress(std::string_view data, const Progress& progress = {});

}  // namespace quibor::pack
