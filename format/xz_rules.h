// The payload's .xz stream: one stream with check CRC64, one block whose
// header records both the compressed and the uncompressed size, one LZMA2
// filter with a 64 MiB dictionary, an index with one record, no padding.
// quibor-pack's encoder writes it (builder/compression/xz_encoder.h) and
// quibor-inspect's check holds an item to it (examine/xz_check.h).
#pragma once

#include <cstdint>

namespace quibor::format {

inline constexpr std::uint32_t payload_dictionary_size = 64u << 20;

}  // namespace quibor::format

namespace quibor::pack {
using namespace quibor::format;
}
