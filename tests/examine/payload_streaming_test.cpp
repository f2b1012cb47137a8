// The payload checks in the form quibor-inspect runs them, on data handed
// over in pieces as it is read and decompressed: cut anywhere, the pieces give
// what the whole gives.
#include <gtest/gtest.h>
#include <lzma.h>

#include <string>
#include <vector>

#include "format/tar_check.h"
#include "format/tar_format.h"
#include "examine/xz_check.h"
#include "builder/compression/xz_encoder.h"

namespace quibor::pack {
namespace {

constexpr std::size_t piece_sizes[] = {1, 7, 511, 512, 513, 4096 + 3};

// The outcome of a check: the count or the message, and the members seen.
struct Outcome {
    std::string result;
    std::vector<std::string> seen;
};

Outcome outcome(const std::expected<std::size_t, Failure>& result, std::vector<std::string> seen) {
    return {result ? "members " + std::to_string(*result) : "refused: " + result.error().message, std::move(seen)};
}

Outcome checked_whole(std::string_view archive) {
    std::vector<std::string> seen;
    auto result = check_archive(archive, "p.tar", [&](const tar::Member& m) { seen.push_back(m.name + " " + m.linkname); });
    return outcome(result, seen);
}

Outcome checked_in_pieces(std::string_view archive, std::size_t piece) {
    std::vector<std::string> seen;
    ArchiveChecker checker("p.tar", [&](const tar::Member& m) { seen.push_back(m.name + " " + m.linkname); });
    for (std::size_t at = 0; at < archive.size(); at += piece) {
        if (!checker.write(archive.substr(at, piece))) break;
    }
    return outcome(checker.finish(), seen);
}

// A root, a file with data, a long name and a long link target, closed as
// the payload closes its archive.
std::string sample_archive() {
    std::string a = tar::encode_member({"quibor_app/", tar::Type::directory, 0755, 0, 0, {}});
    a += tar::encode_member({"quibor_app/data", tar::Type::regular, 0644, 0, 1000, {}}) + std::string(1000, 'd');
    a.resize((a.size() + 511) / 512 * 512, '\0');
    a += tar::encode_member({"quibor_app/" + std::string(150, 'n'), tar::Type::regular, 0644, 0, 0, {}});
    a += tar::encode_member({"quibor_app/l", tar::Type::symlink, 0777, 0, 0, std::string(300, 't')});
    a.resize((a.size() + 2 * 512 + 10239) / 10240 * 10240, '\0');
    return a;
}

// Every cut at a block boundary and a little after it, and a byte changed in
// each block: each state the archive can end or break in.
TEST(PayloadStreaming, ArchiveInPiecesAgreesWithTheWholeArchive) {
    const std::string good = sample_archive();
    std::vector<std::string> archives;
    for (std::size_t cut = 0; cut <= good.size(); cut += 512) {
        archives.push_back(good.substr(0, cut));
        if (cut + 100 < good.size()) archives.push_back(good.substr(0, cut + 100));
    }
    for (std::size_t at = 0; at < good.size(); at += 512) {
        std::string changed = good;
        changed[at + 150] ^= 0x01;
        archives.push_back(changed);
    }
    const std::vector<std::string> all = {"quibor_app/ ", "quibor_app/data ",
                                          "quibor_app/" + std::string(150, 'n') + " ",
                                          "quibor_app/l " + std::string(300, 't')};
    ASSERT_EQ(checked_whole(good).result, "members 4");
    ASSERT_EQ(checked_whole(good).seen, all);
    for (const std::string& archive : archives) {
        const Outcome whole = checked_whole(archive);
        for (std::size_t piece : piece_sizes) {
            SCOPED_TRACE(std::to_string(archive.size()) + " bytes in pieces of " + std::to_string(piece));
            const Outcome pieces = checked_in_pieces(archive, piece);
            EXPECT_EQ(pieces.result, whole.result);
            // Whole, the size is known before the first header; in pieces, the
            // members before a cut block have been seen when it shows.
            if (archive.size() % 512 == 0) {
                EXPECT_EQ(pieces.seen, whole.seen);
            }
        }
    }
}

// What liblzma's one-shot decoder makes of `stream`: the data, or nothing
// when it fails or leaves bytes over.
std::optional<std::string> reference_decode(std::string_view stream) {
    std::string out(1 << 20, '\0');
    std::uint64_t limit = UINT64_MAX;
    std::size_t in_at = 0, out_at = 0;
    if (lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(stream.data()), &in_at,
                                  stream.size(), reinterpret_cast<std::uint8_t*>(out.data()), &out_at,
                                  out.size()) != LZMA_OK ||
        in_at != stream.size())
        return std::nullopt;
    out.resize(out_at);
    return out;
}

std::expected<std::string, Failure> decompressed_in_pieces(std::string_view stream, std::size_t piece) {
    std::string data;
    auto decompressor = XzDecompressor::create([&](std::string_view bytes) -> std::expected<void, Failure> {
        data += bytes;
        return {};
    });
    if (!decompressor) return std::unexpected(decompressor.error());
    for (std::size_t at = 0; at < stream.size(); at += piece)
        if (auto written = decompressor->write(stream.substr(at, piece)); !written)
            return std::unexpected(written.error());
    auto size = decompressor->finish();
    if (!size) return std::unexpected(size.error());
    EXPECT_EQ(*size, data.size());
    return data;
}

TEST(PayloadStreaming, DecompressorInPiecesGivesWhatTheStreamHolds) {
    std::string data;
    for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i * 7919 % 100003) + "\n";
    auto stream = xz_compress(data);
    ASSERT_TRUE(stream) << stream.error().message;
    struct Case {
        std::string name;
        std::string stream;
        std::string failure;  // empty: the data comes out
    };
    std::string flipped = *stream;
    flipped[flipped.size() / 2] ^= 0x10;
    const Case cases[] = {
        {"intact", *stream, ""},
        {"a data byte changed", flipped, "decompression: the data is corrupt"},
        {"cut short", stream->substr(0, stream->size() - 30), "decompression: the stream is truncated"},
        {"bytes after the stream", *stream + "xx", "decompression: bytes after the stream"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{4095}, c.stream.size()}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            auto result = decompressed_in_pieces(c.stream, piece);
            if (c.failure.empty()) {
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_TRUE(*result == data);
                EXPECT_TRUE(reference_decode(c.stream) == data);
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message, c.failure);
                EXPECT_FALSE(reference_decode(c.stream));
            }
        }
    }
}

// The layout checks read the item only through the reader, and its failure
// comes back unchanged.
TEST(PayloadStreaming, LayoutCheckPassesOnTheReadersFailure) {
    auto stream = xz_compress("payload");
    ASSERT_TRUE(stream);
    std::string_view item = *stream;
    auto memory = [item](std::uint64_t offset, std::span<char> out) -> std::expected<void, Failure> {
        item.copy(out.data(), out.size(), offset);
        return {};
    };
    auto layout = check_payload_stream(item.size(), memory);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->problems, std::vector<std::string>{});
    EXPECT_EQ(layout->uncompressed_size, 7u);

    auto unreadable = [](std::uint64_t, std::span<char>) -> std::expected<void, Failure> {
        return std::unexpected(failure("p: the file was shortened while it was read"));
    };
    auto failed = check_payload_stream(item.size(), unreadable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "p: the file was shortened while it was read");
}

}  // namespace
}  // namespace quibor::pack
