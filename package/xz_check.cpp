/*
 * Inspects an .xz item in two independent ways. The layout check works from both ends: the header
 * at the front, the footer at the back, the index that the footer points to, and last the block
 * header, which is compared with the index's record. It collects problems in a list and goes on
 * after a broken rule, returning early only when the next step would have nothing valid to read.
 * Decompression runs the full decoder over the item and is the only step that looks at the
 * compressed data.
 */
#include "package/xz_check.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "package/xz_encoder.h"

namespace quibor::pack {
namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The null allocator matches the one passed when the index is decoded, so memory is released the
// way it was obtained.
struct IndexEnd {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};

// Enough for any index of one stream, and far below what a hostile one could ask for.
constexpr std::uint64_t index_memory_limit = 1u << 20;

// The block header at `offset`; problems are added to `out`.
void check_block_header(std::string_view item, std::size_t offset, lzma_check check, const lzma_index_iter& record,
                        std::vector<std::string>& out) {
    // A zero byte in this place is the mark that starts an index, so the stream has no block.
    if (offset >= item.size() || item[offset] == 0) {
        out.push_back("no block after the stream header");
        return;
    }
    // The first byte encodes the header's length as (byte + 1) * 4, so a 2 stands for 12 bytes.
    std::size_t header_size = lzma_block_header_size_decode(static_cast<std::uint8_t>(item[offset]));
    // The decoder below reads header_size bytes without being told where the item ends, so this
    // test must come first.
    if (offset + header_size > item.size()) {
        out.push_back("block header runs past the end");
        return;
    }
    // One slot more than the largest chain, for the LZMA_VLI_UNKNOWN entry that ends it.
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    // The decoder expects the version, header size, check and filter array to be set beforehand;
    // it fills in the sizes and the filters.
    lzma_block block{};
    block.version = 1;
    block.header_size = static_cast<std::uint32_t>(header_size);
    block.check = check;
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, bytes_of(item) + offset) != LZMA_OK) {
        out.push_back("block header is corrupt or uses unsupported options");
        return;
    }
    std::size_t count = 0;
    while (filters[count].id != LZMA_VLI_UNKNOWN) ++count;
    // The options may be read as LZMA2 options only once the filter's id has confirmed that type.
    if (count != 1 || filters[0].id != LZMA_FILTER_LZMA2) {
        out.push_back("block filters are not LZMA2 alone");
    } else if (auto* lzma2 = static_cast<lzma_options_lzma*>(filters[0].options);
               lzma2->dict_size != payload_dictionary_size) {
        out.push_back("LZMA2 dictionary is " + std::to_string(lzma2->dict_size) + " bytes, not 64 MiB");
    }
    // The decoder allocated the options with malloc, as it got no allocator. They are freed after
    // their last use and before the returns below.
    for (std::size_t i = 0; i < count; ++i) std::free(filters[i].options);

    // The .xz format makes both fields optional, while the payload requires them.
    if (block.compressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == LZMA_VLI_UNKNOWN) {
        out.push_back("block header does not record both the compressed and the uncompressed size");
        return;
    }
    // The index stores the unpadded size, which includes header and check. liblzma subtracts both
    // and compares the rest with the header's value: 1020 unpadded, less a 20-byte header and 8
    // bytes of CRC64, must match a compressed size of 992.
    if (block.uncompressed_size != record.block.uncompressed_size ||
        lzma_block_compressed_size(&block, record.block.unpadded_size) != LZMA_OK)
        out.push_back("block header sizes disagree with the index");
}

}  // namespace

StreamLayout check_payload_stream(std::string_view item) {
    // uncompressed_size stays unset on each return before the index record has been read.
    StreamLayout layout;
    auto& problems = layout.problems;
    // Header and footer take 12 bytes each. With fewer than 24 the subtractions below would wrap
    // around or the two would overlap.
    if (item.size() < 2 * LZMA_STREAM_HEADER_SIZE) {
        problems.push_back(std::to_string(item.size()) + " bytes: too short for an .xz stream");
        return layout;
    }
    lzma_stream_flags header{}, footer{};
    if (lzma_stream_header_decode(&header, bytes_of(item)) != LZMA_OK) {
        problems.push_back("does not start with an .xz stream header");
        return layout;
    }
    // Recorded without returning, because the remaining structure can still be read with another
    // check type.
    if (header.check != LZMA_CHECK_CRC64) problems.push_back("stream check is not CRC64");
    std::string_view tail = item.substr(item.size() - LZMA_STREAM_HEADER_SIZE);
    if (lzma_stream_footer_decode(&footer, bytes_of(tail)) != LZMA_OK) {
        // A footer ends in two magic letters, so four zero bytes there point to stream padding,
        // which comes in multiples of four. The explicit length is needed because a view built
        // from the literal alone would stop at its first zero.
        problems.push_back(tail.substr(8) == std::string_view("\0\0\0\0", 4)
                               ? "stream padding or other bytes after the stream footer"
                               : "does not end with an .xz stream footer");
        return layout;
    }
    if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK)
        problems.push_back("stream header and footer disagree");
    std::size_t index_end = item.size() - LZMA_STREAM_HEADER_SIZE;
    // Keeps the index between header and footer, and the subtraction below from wrapping. In a
    // 100-byte item index_end is 88, so the index may take at most 76 bytes and starts at 12 or
    // later.
    if (footer.backward_size > index_end - LZMA_STREAM_HEADER_SIZE) {
        problems.push_back("stream index lies outside the payload");
        return layout;
    }
    std::size_t index_start = index_end - static_cast<std::size_t>(footer.backward_size);

    lzma_index* decoded = nullptr;
    std::uint64_t limit = index_memory_limit;
    // The decoder moves this forward; it must arrive exactly at the footer, or the index does not
    // have the length the footer gives.
    std::size_t position = index_start;
    if (lzma_index_buffer_decode(&decoded, &limit, nullptr, bytes_of(item), &position, index_end) != LZMA_OK ||
        position != index_end) {
        problems.push_back("stream index is corrupt");
        return layout;
    }
    std::unique_ptr<lzma_index, IndexEnd> index(decoded);
    if (lzma_index_stream_flags(index.get(), &footer) != LZMA_OK) {
        problems.push_back("stream index is corrupt");
        return layout;
    }
    // The stream the footer closes must start at byte 0: otherwise another
    // stream or padding lies in front of it.
    if (lzma_index_stream_size(index.get()) != item.size())
        problems.push_back("holds more than one .xz stream, or padding between streams");
    // Zero blocks fail here too, so the iterator below has exactly one record to find.
    if (lzma_index_block_count(index.get()) != 1) {
        problems.push_back("stream has " + std::to_string(lzma_index_block_count(index.get())) +
                           " blocks, not one");
        return layout;
    }
    lzma_index_iter record;
    lzma_index_iter_init(&record, index.get());
    // lzma_index_iter_next returns true when there is no further block, so true is the failure.
    if (lzma_index_iter_next(&record, LZMA_INDEX_ITER_BLOCK)) {
        problems.push_back("stream index is corrupt");
        return layout;
    }
    // Set even if problems were noted earlier, so a value here does not mean that the item passed.
    layout.uncompressed_size = record.block.uncompressed_size;
    check_block_header(item, LZMA_STREAM_HEADER_SIZE, header.check, record, problems);
    return layout;
}

std::expected<std::string, Failure> xz_decompress(std::string_view item, std::uint64_t expected_size) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // The dictionary of the payload plus the decoder's own state.
    if (lzma_stream_decoder(&strm, payload_dictionary_size + (16u << 20), 0) != LZMA_OK)
        return std::unexpected(failure("cannot start the .xz decoder"));
    // Releases the decoder's internal memory on each way out; the lzma_stream itself is a local
    // variable.
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&strm, lzma_end);
    std::string out;
    // The headers' size is only trusted so far as to reserve it, and that up to a limit.
    constexpr std::uint64_t reserve_limit = std::uint64_t{1} << 30;
    // The spare byte keeps avail_out above zero when the data has exactly the expected size: 1000
    // bytes go into a buffer of 1001, so it need not be doubled. Sizes above 1 GiB start at that
    // limit and grow as output really arrives.
    out.resize(static_cast<std::size_t>(std::min(expected_size, reserve_limit)) + 1);
    strm.next_in = bytes_of(item);
    strm.avail_in = item.size();
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm.avail_out = out.size();
    for (;;) {
        // The complete input is available from the start, so LZMA_FINISH is right from the first
        // call.
        lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
        if (ret == LZMA_STREAM_END) break;
        if (ret == LZMA_OK && strm.avail_out == 0) {
            std::size_t used = out.size();
            out.resize(used * 2);
            // resize may have moved the buffer, so the output pointer is computed again from its
            // new start.
            strm.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
            strm.avail_out = out.size() - used;
            continue;
        }
        switch (ret) {
            case LZMA_DATA_ERROR: return std::unexpected(failure("decompression: the data is corrupt"));
            case LZMA_BUF_ERROR: return std::unexpected(failure("decompression: the stream is truncated"));
            case LZMA_MEMLIMIT_ERROR:
                return std::unexpected(failure("decompression: it needs more than a 64 MiB dictionary"));
            default:
                return std::unexpected(
                    failure("decompression: liblzma error " + std::to_string(static_cast<int>(ret))));
        }
    }
    // The decoder was started without the flag for concatenated streams and stops after the first
    // one; whatever follows is left in avail_in.
    if (strm.avail_in != 0) return std::unexpected(failure("decompression: bytes after the stream"));
    // Cuts off the part of the buffer that was not written.
    out.resize(strm.total_out);
    return out;
}

}  // namespace quibor::pack
