/*
 * Assembles an .xz stream from liblzma's low-level parts, so that a huge run of zeros costs only a
 * few small compressions. The tar headers, one stretch of zeros and a shorter tail are compressed
 * separately, joined, then wrapped in block header, check, index and footer. The sizes and the
 * CRC64 are computed apart from the compressed data and must agree with it, or a decoder rejects
 * the stream. A failed step throws through require.
 */
#include "zero_payload.h"

#include <lzma.h>

#include <stdexcept>
#include <string_view>

#include "format/tar_format.h"

namespace quibor::testing {
namespace {

constexpr std::uint64_t stretch = 2u << 20;  // the most one LZMA2 chunk holds

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("zero_payload: ") + what);
}

// The LZMA2 chunks of `data` alone, without the end marker: they start with
// a dictionary reset, so they can follow any other chunks.
std::string lzma2_chunks(std::string_view data) {
    lzma_options_lzma options;
    // The preset call returns true on failure, hence the negation.
    require(!lzma_lzma_preset(&options, 0), "preset");
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(data.size() + data.size() / 16 + 1024, '\0');
    std::size_t out_at = 0;
    require(lzma_raw_buffer_encode(filters, nullptr, bytes_of(data), data.size(),
                                   reinterpret_cast<std::uint8_t*>(out.data()), &out_at, out.size()) == LZMA_OK,
            "encode");
    // Without its closing zero byte a run can be followed by another; zero_payload puts a single
    // one back after the last run.
    require(out_at > 0 && out[out_at - 1] == '\0', "end marker");
    out.resize(out_at - 1);
    return out;
}

}  // namespace

std::string zero_payload(std::uint64_t file_bytes, std::uint64_t* archive_bytes) {
    namespace tar = pack::tar;
    require(file_bytes % tar::block_size == 0, "file size");
    const std::string headers =
        tar::encode_member({std::string(tar::root), tar::Type::directory, 0755, 0, 0, {}}) +
        tar::encode_member({std::string(kZeroFileName), tar::Type::regular, 0644, 0, file_bytes, {}});
    // The end-of-archive marker and the zeros up to a whole record.
    std::uint64_t total = headers.size() + file_bytes + 2 * tar::block_size;
    // Rounds up to a whole record: with 10240-byte records, 1024 header bytes and a 512-byte file,
    // 2560 becomes 10240, leaving 9216 zeros.
    total = (total + tar::record_size - 1) / tar::record_size * tar::record_size;
    const std::uint64_t zeros = total - headers.size();
    if (archive_bytes != nullptr) *archive_bytes = total;

    const std::string zero_stretch(stretch, '\0');
    std::string data = lzma2_chunks(headers);
    const std::string repeated = lzma2_chunks(zero_stretch);
    // For 5 MiB of zeros this appends two copies, and the line below compresses the last 1 MiB.
    for (std::uint64_t n = 0; n < zeros / stretch; ++n) data += repeated;
    if (zeros % stretch != 0) data += lzma2_chunks(std::string_view(zero_stretch).substr(0, zeros % stretch));
    data += '\0';

    // The check covers the uncompressed bytes, so the CRC is carried from the headers through all
    // the zeros.
    std::uint64_t crc = lzma_crc64(bytes_of(headers), headers.size(), 0);
    for (std::uint64_t left = zeros; left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, stretch));
        crc = lzma_crc64(bytes_of(zero_stretch), n, crc);
        left -= n;
    }

    lzma_options_lzma options;
    require(!lzma_lzma_preset(&options, 0), "preset");
    options.dict_size = 64u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.version = 1;
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    // Both sizes must be set before the header size is computed, since the header records them.
    block.compressed_size = data.size();
    block.uncompressed_size = total;
    require(lzma_block_header_size(&block) == LZMA_OK, "block header size");
    std::string block_header(block.header_size, '\0');
    require(lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(block_header.data())) == LZMA_OK,
            "block header");

    std::string stream(LZMA_STREAM_HEADER_SIZE, '\0');
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_CRC64;
    require(lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(stream.data())) == LZMA_OK, "header");
    stream += block_header + data;
    // Pads the block to a multiple of four, which compressed_size leaves out: 4097 data bytes get
    // three zeros, 4096 none.
    stream.append((4 - data.size() % 4) % 4, '\0');
    // The CRC64 is stored lowest byte first.
    for (int i = 0; i < 8; ++i) stream += static_cast<char>(crc >> (8 * i));

    lzma_index* index = lzma_index_init(nullptr);
    require(index != nullptr, "index");
    // The index wants the size without padding: header, data and the 8 check bytes.
    require(lzma_index_append(index, nullptr, block_header.size() + data.size() + 8, total) == LZMA_OK, "record");
    std::string encoded(lzma_index_size(index), '\0');
    std::size_t at = 0;
    require(lzma_index_buffer_encode(index, reinterpret_cast<std::uint8_t*>(encoded.data()), &at, encoded.size()) ==
                LZMA_OK,
            "index encode");
    // The footer must give the index's size, read here before the index is freed.
    flags.backward_size = lzma_index_size(index);
    lzma_index_end(index, nullptr);
    stream += encoded;
    std::string footer(LZMA_STREAM_HEADER_SIZE, '\0');
    require(lzma_stream_footer_encode(&flags, reinterpret_cast<std::uint8_t*>(footer.data())) == LZMA_OK, "footer");
    return stream + footer;
}

}  // namespace quibor::testing
