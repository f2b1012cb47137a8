/*
 * Checks an .xz payload from its headers and index, and decompresses one piece by piece, both
 * through liblzma. check_payload_stream goes from the stream header and footer to the index the
 * footer locates, then compares the block header with the index's single record. Its reads go
 * through an ItemReader, so items in memory and elsewhere take the same path. Broken rules are
 * collected as text in StreamLayout, while a Failure means that a read failed. XzDecompressor
 * pushes input through one buffer into a sink, and xz_decompress is the same decoder with a string
 * as its sink.
 */
#include "examine/xz_check.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "format/xz_rules.h"

namespace quibor::pack {
namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The index is allocated by liblzma, so it must be released by lzma_index_end. The null allocator
// matches the default one that decode_index's stream uses.
struct IndexEnd {
    void operator()(lzma_index* i) const { lzma_index_end(i, nullptr); }
};

// Enough for any index of one stream, and far below what a hostile one could ask for.
constexpr std::uint64_t index_memory_limit = 1u << 20;

// The block header at `offset` of an item of `size` bytes; problems are
// added to `out`.
std::expected<void, Failure> check_block_header(std::uint64_t size, const ItemReader& read, std::uint64_t offset,
                                                lzma_check check, const lzma_index_iter& record,
                                                std::vector<std::string>& out) {
    std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    // Each call reads from `offset` again, so the second read fetches the size byte together with
    // the rest of the header.
    auto read_header = [&](std::size_t bytes) { return read(offset, std::span(reinterpret_cast<char*>(header), bytes)); };
    if (offset >= size) {
        out.push_back("no block after the stream header");
        return {};
    }
    if (auto first = read_header(1); !first) return first;
    // A zero byte where a block header would start marks the index, so the stream has no blocks.
    if (header[0] == 0) {
        out.push_back("no block after the stream header");
        return {};
    }
    // The first byte codes the header length as (byte + 1) * 4: 2 means 12 bytes, and 255 means
    // 1024, which is exactly the size of `header`.
    std::size_t header_size = lzma_block_header_size_decode(header[0]);
    if (offset + header_size > size) {
        out.push_back("block header runs past the end");
        return {};
    }
    if (auto whole = read_header(header_size); !whole) return whole;
    // The extra element holds the terminator, whose id is LZMA_VLI_UNKNOWN; the counting loop
    // below stops there.
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 1;
    // liblzma wants the header size, the check type and the filter array set before it decodes the
    // header.
    block.header_size = static_cast<std::uint32_t>(header_size);
    block.check = check;
    block.filters = filters;
    if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) {
        out.push_back("block header is corrupt or uses unsupported options");
        return {};
    }
    std::size_t count = 0;
    while (filters[count].id != LZMA_VLI_UNKNOWN) ++count;
    // A wrong filter or dictionary does not end the check, so a size mismatch can be reported
    // along with it.
    if (count != 1 || filters[0].id != LZMA_FILTER_LZMA2) {
        out.push_back("block filters are not LZMA2 alone");
    } else if (auto* lzma2 = static_cast<lzma_options_lzma*>(filters[0].options);
               lzma2->dict_size != payload_dictionary_size) {
        out.push_back("LZMA2 dictionary is " + std::to_string(lzma2->dict_size) + " bytes, not 64 MiB");
    }
    // liblzma allocated the filter options with malloc, as no allocator was given. They are freed
    // here, after dict_size was read and before the returns below, which would otherwise leak
    // them. When decoding fails, liblzma has already freed them.
    for (std::size_t i = 0; i < count; ++i) std::free(filters[i].options);

    if (block.compressed_size == LZMA_VLI_UNKNOWN || block.uncompressed_size == LZMA_VLI_UNKNOWN) {
        out.push_back("block header does not record both the compressed and the uncompressed size");
        return {};
    }
    // The index records the unpadded size: block header, compressed data and check together. A
    // 20-byte header, 1000 bytes of data and an 8-byte CRC64 make 1028. lzma_block_compressed_size
    // takes the header and check off again and fails if the rest differs from the size in the
    // block header.
    if (block.uncompressed_size != record.block.uncompressed_size ||
        lzma_block_compressed_size(&block, record.block.unpadded_size) != LZMA_OK)
        out.push_back("block header sizes disagree with the index");
    return {};
}

// The index in [start, end) of the item, decoded in pieces: an index can be
// as long as the item, and only its records are held (within the limit).
// Nothing when it is corrupt or does not end exactly at `end`.
std::expected<std::unique_ptr<lzma_index, IndexEnd>, Failure> decode_index(const ItemReader& read, std::uint64_t start,
                                                                           std::uint64_t end) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // Set by liblzma only once the whole index is decoded. Until then the decoder owns the partial
    // index and lzma_end frees it, so leaving early leaks nothing.
    lzma_index* decoded = nullptr;
    if (lzma_index_decoder(&strm, &decoded, index_memory_limit) != LZMA_OK) throw std::bad_alloc();
    std::unique_ptr<lzma_stream, decltype(&lzma_end)> owner(&strm, lzma_end);
    char piece[16384];
    for (std::uint64_t at = start; at < end;) {
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, end - at));
        if (auto got = read(at, std::span(piece, length)); !got) return std::unexpected(got.error());
        at += length;
        strm.next_in = reinterpret_cast<const std::uint8_t*>(piece);
        strm.avail_in = length;
        lzma_ret ret = LZMA_OK;
        while (ret == LZMA_OK && strm.avail_in != 0) ret = lzma_code(&strm, LZMA_RUN);
        if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
        // The index must end with the last byte of the last piece. For 20000 bytes the pieces are
        // 16384 and 3616; an end within the first leaves `at` short of `end` and is refused below.
        if (ret == LZMA_STREAM_END && strm.avail_in == 0 && at == end) {
            // The decoder gives the index up to its caller at the end.
            return std::unique_ptr<lzma_index, IndexEnd>(decoded);
        }
        // This also takes in an index that needs more than the memory limit, which the caller then
        // reports as corrupt.
        if (ret != LZMA_OK) break;
    }
    return std::unique_ptr<lzma_index, IndexEnd>();
}

// Reads from an item in memory; the callers ask only for bytes inside it.
ItemReader memory_reader(std::string_view item) {
    // The reader captures the view, not the bytes, so the item's memory must outlive it.
    return [item](std::uint64_t offset, std::span<char> out) -> std::expected<void, Failure> {
        item.copy(out.data(), out.size(), static_cast<std::size_t>(offset));
        return {};
    };
}

}  // namespace

StreamLayout check_payload_stream(std::string_view item) {
    // Reading memory cannot fail.
    return *check_payload_stream(item.size(), memory_reader(item));
}

std::expected<StreamLayout, Failure> check_payload_stream(std::uint64_t size, const ItemReader& read) {
    StreamLayout layout;
    // Problems go straight into the layout, so an early return carries those found so far. The
    // function returns early only where the later steps depend on what just failed.
    auto& problems = layout.problems;
    // Header and footer take 12 bytes each. With at least 24 bytes, the subtractions from `size`
    // below cannot wrap.
    if (size < 2 * LZMA_STREAM_HEADER_SIZE) {
        problems.push_back(std::to_string(size) + " bytes: too short for an .xz stream");
        return layout;
    }
    std::uint8_t head[LZMA_STREAM_HEADER_SIZE], tail[LZMA_STREAM_HEADER_SIZE];
    if (auto got = read(0, std::span(reinterpret_cast<char*>(head), sizeof head)); !got)
        return std::unexpected(got.error());
    if (auto got = read(size - sizeof tail, std::span(reinterpret_cast<char*>(tail), sizeof tail)); !got)
        return std::unexpected(got.error());
    lzma_stream_flags header{}, footer{};
    if (lzma_stream_header_decode(&header, head) != LZMA_OK) {
        problems.push_back("does not start with an .xz stream header");
        return layout;
    }
    if (header.check != LZMA_CHECK_CRC64) problems.push_back("stream check is not CRC64");
    if (lzma_stream_footer_decode(&footer, tail) != LZMA_OK) {
        // A footer ends in two magic bytes that are not zero, so four zero bytes at the end point
        // to stream padding. The explicit length is needed because a view made from the literal
        // alone would stop at its first NUL.
        problems.push_back(std::string_view(reinterpret_cast<const char*>(tail) + 8, 4) == std::string_view("\0\0\0\0", 4)
                               ? "stream padding or other bytes after the stream footer"
                               : "does not end with an .xz stream footer");
        return layout;
    }
    if (lzma_stream_flags_compare(&header, &footer) != LZMA_OK)
        problems.push_back("stream header and footer disagree");
    std::uint64_t index_end = size - LZMA_STREAM_HEADER_SIZE;
    // For 1000 bytes, index_end is 988 and the index may take at most 976, the room left after the
    // stream header. A larger backward size would put index_start inside the header or wrap it
    // below zero.
    if (footer.backward_size > index_end - LZMA_STREAM_HEADER_SIZE) {
        problems.push_back("stream index lies outside the payload");
        return layout;
    }
    std::uint64_t index_start = index_end - footer.backward_size;

    auto index = decode_index(read, index_start, index_end);
    if (!index) return std::unexpected(index.error());
    // A null pointer inside a successful result means a bad index; a failed read was already
    // returned above.
    if (!*index || lzma_index_stream_flags(index->get(), &footer) != LZMA_OK) {
        problems.push_back("stream index is corrupt");
        return layout;
    }
    // The stream the footer closes must start at byte 0: otherwise another
    // stream or padding lies in front of it.
    if (lzma_index_stream_size(index->get()) != size)
        problems.push_back("holds more than one .xz stream, or padding between streams");
    // The comparison below knows a single record, so no blocks or several end the check here, with
    // uncompressed_size left empty.
    if (lzma_index_block_count(index->get()) != 1) {
        problems.push_back("stream has " + std::to_string(lzma_index_block_count(index->get())) +
                           " blocks, not one");
        return layout;
    }
    lzma_index_iter record;
    lzma_index_iter_init(&record, index->get());
    // lzma_index_iter_next returns true when it finds no further block, so true is the error case.
    if (lzma_index_iter_next(&record, LZMA_INDEX_ITER_BLOCK)) {
        problems.push_back("stream index is corrupt");
        return layout;
    }
    // Set before the block header is checked, so a size can be present alongside problems.
    layout.uncompressed_size = record.block.uncompressed_size;
    auto block = check_block_header(size, read, LZMA_STREAM_HEADER_SIZE, header.check, record, problems);
    if (!block) return std::unexpected(block.error());
    return layout;
}

std::expected<std::string, Failure> xz_decompress(std::string_view item, std::uint64_t expected_size) {
    std::string out;
    // The headers' size is only trusted so far as to reserve it, and that up to a limit.
    constexpr std::uint64_t reserve_limit = std::uint64_t{1} << 30;
    out.reserve(static_cast<std::size_t>(std::min(expected_size, reserve_limit)));
    auto decompressor = XzDecompressor::create([&out](std::string_view data) -> std::expected<void, Failure> {
        out.append(data);
        return {};
    });
    if (!decompressor) return std::unexpected(decompressor.error());
    if (auto written = decompressor->write(item); !written) return std::unexpected(written.error());
    // write accepts a stream that breaks off, since more could follow; only finish reports it as
    // truncated.
    if (auto finished = decompressor->finish(); !finished) return std::unexpected(finished.error());
    return out;
}

// Kept behind a pointer so that <lzma.h> stays out of the header and a move hands over the
// lzma_stream without copying it: lzma_end must run once for it.
struct XzDecompressor::State {
    lzma_stream strm = LZMA_STREAM_INIT;
    ByteSink out;
    std::string buffer = std::string(std::size_t{64} << 10, '\0');
    bool ended = false;
    // LZMA_STREAM_INIT makes this valid even when create fails before the decoder was set up.
    ~State() { lzma_end(&strm); }

    // What a liblzma result other than LZMA_OK and LZMA_STREAM_END means.
    static Failure decoder_failure(lzma_ret ret) {
        switch (ret) {
            case LZMA_DATA_ERROR: return failure("decompression: the data is corrupt");
            // liblzma returns this when it can make no progress. run offers free output space on
            // each call, so what is lacking is input.
            case LZMA_BUF_ERROR: return failure("decompression: the stream is truncated");
            case LZMA_MEMLIMIT_ERROR: return failure("decompression: it needs more than a 64 MiB dictionary");
            case LZMA_MEM_ERROR: throw std::bad_alloc();
            default: return failure("decompression: liblzma error " + std::to_string(static_cast<int>(ret)));
        }
    }

    // Runs the decoder over what next_in holds and hands its output on.
    std::expected<void, Failure> run(lzma_action action) {
        // The loop goes on while input is left or the buffer came back full, as the decoder may
        // then hold more output. 200000 bytes from one write can leave as three pieces of 65536
        // and one of 3392.
        do {
            strm.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
            strm.avail_out = buffer.size();
            lzma_ret ret = lzma_code(&strm, action);
            std::size_t produced = buffer.size() - strm.avail_out;
            // Output goes to the sink before the result is judged, so the sink may receive data
            // ahead of a decoder error. If the sink itself fails, its failure is the one returned.
            if (produced != 0)
                if (auto taken = out(std::string_view(buffer.data(), produced)); !taken) return taken;
            if (ret == LZMA_STREAM_END) {
                ended = true;
                if (strm.avail_in != 0) return std::unexpected(failure("decompression: bytes after the stream"));
                return {};
            }
            if (ret != LZMA_OK) return std::unexpected(decoder_failure(ret));
            // At the finish, LZMA_OK without output leads to LZMA_BUF_ERROR next.
        } while (strm.avail_in != 0 || strm.avail_out == 0 || action == LZMA_FINISH);
        return {};
    }
};

XzDecompressor::XzDecompressor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from object has no state, so write and finish must not be called on it.
XzDecompressor::XzDecompressor(XzDecompressor&&) noexcept = default;
XzDecompressor& XzDecompressor::operator=(XzDecompressor&&) noexcept = default;
XzDecompressor::~XzDecompressor() = default;

// The memory limit comes to 80 MiB, 64 for the dictionary and 16 on top. Flags of 0 leave
// concatenated streams off, so decoding ends with the first stream and run can refuse whatever
// follows it.
std::expected<XzDecompressor, Failure> XzDecompressor::create(ByteSink out) {
    auto state = std::make_unique<State>();
    state->out = std::move(out);
    // The dictionary of the payload plus the decoder's own state.
    lzma_ret ret = lzma_stream_decoder(&state->strm, payload_dictionary_size + (16u << 20), 0);
    if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (ret != LZMA_OK) return std::unexpected(failure("cannot start the .xz decoder"));
    return XzDecompressor(std::move(state));
}

std::expected<void, Failure> XzDecompressor::write(std::string_view bytes) {
    // An empty piece is accepted even after the end. Passing it on would be a call without
    // progress, and liblzma answers the second such call in a row with LZMA_BUF_ERROR, which would
    // read as truncation.
    if (bytes.empty()) return {};
    if (state_->ended) return std::unexpected(failure("decompression: bytes after the stream"));
    // The bytes are only borrowed: a successful run has consumed them all, so the caller may reuse
    // its memory afterwards.
    state_->strm.next_in = bytes_of(bytes);
    state_->strm.avail_in = bytes.size();
    return state_->run(LZMA_RUN);
}

std::expected<std::uint64_t, Failure> XzDecompressor::finish() {
    // If write already saw the end of the stream, only the count is left to return. If nothing was
    // ever written, the decoder runs without input and the result is the truncation failure.
    if (!state_->ended) {
        state_->strm.next_in = nullptr;
        state_->strm.avail_in = 0;
        if (auto run = state_->run(LZMA_FINISH); !run) return std::unexpected(run.error());
    }
    return state_->strm.total_out;
}

}  // namespace quibor::pack
