// Checking that an .xz item keeps the payload's rules (xz_encoder.h) from its
// headers and index alone, and decompressing it for the archive checks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/error.h"

namespace quibor::pack {

struct StreamLayout {
    std::optional<std::uint64_t> uncompressed_size;  // from the index, when it could be read
    std::vector<std::string> problems;               // empty when every rule holds
};

// Stream header and footer, the one block's header and the index; the block's
// data is not decoded.
StreamLayout check_payload_stream(std::string_view item);

// The whole decompressed data; the failure names what the decoder found
// (a CRC64 mismatch, corrupt data, a size that disagrees with the headers).
// `expected_size` only sizes the buffer and must be the index's value.
[[nodiscard]] std::expected<std::string, Failure> xz_decompress(std::string_view item, std::uint64_t expected_size);

}  // namespace quibor::pack
