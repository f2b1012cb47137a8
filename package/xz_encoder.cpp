/*
 * Assembles an .xz stream in memory from separately encoded parts instead of using liblzma's
 * stream encoder. The data is compressed first, and the block header, index, stream header and
 * footer are encoded around it, since they depend on sizes known only afterwards. The lzma_block
 * carries these results from step to step, so the steps can't be reordered freely. The parts are
 * joined in file order at the end, and a failing step ends the work with an error that names it.
 */
#include "package/xz_encoder.h"

#include <lzma.h>

#include <algorithm>
#include <memory>

namespace quibor::pack {
namespace {

// Codes without a case are reported by number. Some callers pass a code of their own choice, where
// the liblzma function returns only a flag or a null pointer.
Failure lzma_failure(std::string_view step, lzma_ret ret) {
    std::string why;
    switch (ret) {
        case LZMA_MEM_ERROR: why = "out of memory"; break;
        case LZMA_OPTIONS_ERROR: why = "unsupported options"; break;
        case LZMA_DATA_ERROR: why = "data error"; break;
        case LZMA_BUF_ERROR: why = "buffer too small"; break;
        case LZMA_PROG_ERROR: why = "invalid arguments"; break;
        default: why = "liblzma error " + std::to_string(static_cast<int>(ret)); break;
    }
    return failure("compressing the payload: " + std::string(step) + ": " + why);
}

// lzma_end frees what the encoder allocated inside the stream, not the lzma_stream itself, so it
// can own a local variable.
struct StreamEnd {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};
struct IndexEnd {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};

}  // namespace

std::expected<std::string, Failure> xz_compress(std::string_view data, const Progress& progress) {
    lzma_options_lzma lzma2{};
    // Preset 9 already has a 64 MiB dictionary; set it anyway, it is part of
    // the payload's format.
    if (lzma_lzma_preset(&lzma2, 9)) return std::unexpected(lzma_failure("preset", LZMA_OPTIONS_ERROR));
    lzma2.dict_size = payload_dictionary_size;
    // The array points at lzma2 and the block at the array. Both are read again when the block
    // header is encoded, so they must outlive the compression loop.
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    // Unknown for now: the block encoder writes the real sizes into `block` when it finishes, and
    // the header and index steps read them there.
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;

    // The block's data is produced first; its header can only be encoded
    // once both sizes are known.
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_ret ret = lzma_block_encoder(&strm, &block); ret != LZMA_OK)
        return std::unexpected(lzma_failure("block encoder", ret));
    // Takes over only after the encoder has started; from here each return releases it.
    std::unique_ptr<lzma_stream, StreamEnd> owner(&strm);

    // A quarter of the input is a first guess, doubled when full: 100 MiB of data starts with 25
    // MiB. The 64 KiB minimum keeps the size above zero for empty input, where doubling would
    // achieve nothing.
    std::string body(std::max<std::size_t>(data.size() / 4, 1u << 16), '\0');
    constexpr std::size_t input_step = 1u << 20;
    std::size_t fed = 0;
    strm.next_out = reinterpret_cast<std::uint8_t*>(body.data());
    strm.avail_out = body.size();
    for (;;) {
        // Feeding at most 1 MiB at a time makes lzma_code return regularly, which gives `progress`
        // its chance to run. 2.5 MiB go in as 1, 1 and 0.5.
        if (strm.avail_in == 0 && fed < data.size()) {
            std::size_t n = std::min(input_step, data.size() - fed);
            strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data()) + fed;
            strm.avail_in = n;
            fed += n;
        }
        // Once LZMA_FINISH has been given, liblzma requires it on each further call. That holds
        // because `fed` no longer changes after reaching the end. Empty input finishes on the
        // first call.
        lzma_action action = fed == data.size() ? LZMA_FINISH : LZMA_RUN;
        lzma_ret ret = lzma_code(&strm, action);
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) return std::unexpected(lzma_failure("block data", ret));
        if (strm.avail_out == 0) {
            std::size_t used = body.size();
            body.resize(used * 2);
            // Growing may move the buffer, so the pointer is derived from its new start.
            strm.next_out = reinterpret_cast<std::uint8_t*>(body.data()) + used;
            strm.avail_out = body.size() - used;
        }
        if (progress) progress(strm.total_in, data.size());
    }
    // The body now holds the compressed data, the block's padding and its CRC64, all written by
    // the block encoder.
    body.resize(strm.total_out);
    // The loop leaves before reporting its last step, so this call brings the count to the total.
    if (progress) progress(data.size(), data.size());

    // Sets block.header_size from the filters and the now known sizes. The header's buffer and the
    // unpadded size below both rely on it.
    if (lzma_ret ret = lzma_block_header_size(&block); ret != LZMA_OK)
        return std::unexpected(lzma_failure("block header size", ret));
    std::string header(block.header_size, '\0');
    if (lzma_ret ret = lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(header.data()));
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("block header", ret));

    std::unique_ptr<lzma_index, IndexEnd> index(lzma_index_init(nullptr));
    if (!index) return std::unexpected(lzma_failure("index", LZMA_MEM_ERROR));
    // The unpadded size is header, compressed data and check without the padding, so it is valid
    // only after the header size is set.
    if (lzma_ret ret = lzma_index_append(index.get(), nullptr, lzma_block_unpadded_size(&block),
                                         block.uncompressed_size);
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("index record", ret));
    std::string index_bytes(lzma_index_size(index.get()), '\0');
    std::size_t index_pos = 0;
    if (lzma_ret ret = lzma_index_buffer_encode(index.get(), reinterpret_cast<std::uint8_t*>(index_bytes.data()),
                                                &index_pos, index_bytes.size());
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("index encoding", ret));

    lzma_stream_flags flags{};
    // One set of flags serves header and footer, so both name the same check, which has to match
    // the block's.
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC64;
    std::string stream_header(LZMA_STREAM_HEADER_SIZE, '\0');
    if (lzma_ret ret = lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(stream_header.data()));
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("stream header", ret));
    // Only the footer stores the index size. A reader uses it to step back from the end of the
    // file to the start of the index.
    flags.backward_size = lzma_index_size(index.get());
    std::string stream_footer(LZMA_STREAM_HEADER_SIZE, '\0');
    if (lzma_ret ret = lzma_stream_footer_encode(&flags, reinterpret_cast<std::uint8_t*>(stream_footer.data()));
        ret != LZMA_OK)
        return std::unexpected(lzma_failure("stream footer", ret));

    std::string out;
    out.reserve(stream_header.size() + header.size() + body.size() + index_bytes.size() + stream_footer.size());
    // The format fixes this order: the index must follow the block directly and the footer must
    // come last.
    out += stream_header;
    out += header;
    out += body;
    out += index_bytes;
    out += stream_footer;
    return out;
}

}  // namespace quibor::pack
