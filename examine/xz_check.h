// Checking that an .xz item keeps the payload's rules (format/xz_rules.h) from its
// headers and index alone, and decompressing it for the archive checks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_sink.h"
#include "format/failure.h"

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

// Fills `out` with the item's bytes from `offset` on; the caller asks only for
// bytes inside the item.
using ItemReader = std::function<std::expected<void, Failure>(std::uint64_t offset, std::span<char> out)>;

// check_payload_stream for an item of `size` bytes that is not in memory: it
// reads only the parts it looks at, and a failure of `read` ends it.
[[nodiscard]] std::expected<StreamLayout, Failure> check_payload_stream(std::uint64_t size, const ItemReader& read);

// An .xz stream decompressed as its bytes arrive, each piece of the data
// handed to `out` at once: it holds the decoder's dictionary (the payload's
// 64 MiB at most) and one buffer, however large the data. The decoder
// running out of memory throws std::bad_alloc, as the C++ allocations do.
class XzDecompressor {
public:
    [[nodiscard]] static std::expected<XzDecompressor, Failure> create(ByteSink out);
    XzDecompressor(XzDecompressor&&) noexcept;
    XzDecompressor& operator=(XzDecompressor&&) noexcept;
    ~XzDecompressor();

    // The next bytes of the stream. A failure is the sink's own, or names what
    // the decoder found, as xz_decompress does.
    [[nodiscard]] std::expected<void, Failure> write(std::string_view bytes);
    // After the last byte: the size of the data.
    [[nodiscard]] std::expected<std::uint64_t, Failure> finish();

private:
    struct State;
    explicit XzDecompressor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quibor::pack
