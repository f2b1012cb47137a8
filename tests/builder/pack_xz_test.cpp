#include <gtest/gtest.h>

#include <lzma.h>

#include <random>

#include "builder/pack_helpers.h"
#include "builder/compression/xz_encoder.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

using quibor::testing::TempDir;  // the test's folder, not the tool's pack::TempDir
using quibor::testing::run_process;
using quibor::testing::write_file;

std::string sample_data(std::size_t size) {
    std::mt19937 random(7);
    std::string data;
    while (data.size() < size) {
        // Text with repetition, and now and then incompressible bytes.
        data += "line " + std::to_string(random() % 1000) + " of the payload\n";
        if (random() % 8 == 0)
            for (int i = 0; i < 64; ++i) data += static_cast<char>(random());
    }
    data.resize(size);
    return data;
}

// Text with repetition, random stretches, and a block of random bytes that
// comes back far later, so that matches reach across segment edges.
std::string segmented_sample(std::size_t size) {
    std::string data = sample_data(size);
    std::mt19937 random(11);
    std::string far(256u << 10, '\0');
    for (char& c : far) c = static_cast<char>(random());
    for (std::size_t at = 300u << 10; at + far.size() < data.size(); at += 1536u << 10) data.replace(at, far.size(), far);
    return data;
}

// The payload stream as a single liblzma block encoder makes it, all in
// memory: what the build wrote before it compressed in pieces.
std::string one_shot_stream(std::string_view data) {
    lzma_options_lzma lzma2{};
    EXPECT_FALSE(lzma_lzma_preset(&lzma2, 9));
    lzma2.dict_size = payload_dictionary_size;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma2}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.check = LZMA_CHECK_CRC64;
    block.filters = filters;
    block.compressed_size = LZMA_VLI_UNKNOWN;
    block.uncompressed_size = LZMA_VLI_UNKNOWN;
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_block_encoder(&strm, &block), LZMA_OK);
    std::string body(data.size() + data.size() / 2 + (1u << 16), '\0');
    strm.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<std::uint8_t*>(body.data());
    strm.avail_out = body.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    body.resize(strm.total_out);
    lzma_end(&strm);

    EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
    std::string header(block.header_size, '\0');
    EXPECT_EQ(lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(header.data())), LZMA_OK);
    lzma_index* index = lzma_index_init(nullptr);
    EXPECT_EQ(lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size), LZMA_OK);
    std::string index_bytes(lzma_index_size(index), '\0');
    std::size_t pos = 0;
    EXPECT_EQ(lzma_index_buffer_encode(index, reinterpret_cast<std::uint8_t*>(index_bytes.data()), &pos,
                                       index_bytes.size()),
              LZMA_OK);
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_CRC64;
    std::string stream_header(LZMA_STREAM_HEADER_SIZE, '\0'), footer(LZMA_STREAM_HEADER_SIZE, '\0');
    EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(stream_header.data())), LZMA_OK);
    flags.backward_size = lzma_index_size(index);
    EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<std::uint8_t*>(footer.data())), LZMA_OK);
    lzma_index_end(index, nullptr);
    return stream_header + header + body + index_bytes + footer;
}

// Control bytes of the LZMA2 chunks in the stream's one block.
struct Chunks {
    std::size_t dictionary_resets = 0;  // 0x01 or 0xe0 and above
    std::size_t first_dictionary_reset = SIZE_MAX;
    std::size_t new_properties = 0;     // state reset and properties without a dictionary reset
    std::size_t count = 0;
    std::uint64_t uncompressed = 0;     // before the end marker
    bool end_marker = false;
};

Chunks lzma2_chunks(std::string_view stream) {
    Chunks chunks;
    std::size_t at = 12;  // the stream header
    std::size_t header_size = (static_cast<unsigned char>(stream[at]) + 1) * 4;
    at += header_size;
    for (;;) {
        if (at >= stream.size()) return chunks;
        unsigned control = static_cast<unsigned char>(stream[at]);
        if (control == 0) {
            chunks.end_marker = true;
            return chunks;
        }
        if (control == 1 || control >= 0xe0) {
            if (chunks.first_dictionary_reset == SIZE_MAX) chunks.first_dictionary_reset = chunks.count;
            ++chunks.dictionary_resets;
        }
        if (control >= 0xc0 && control < 0xe0) ++chunks.new_properties;
        auto u16 = [&](std::size_t i) {
            return (static_cast<std::size_t>(static_cast<unsigned char>(stream[i])) << 8) |
                   static_cast<unsigned char>(stream[i + 1]);
        };
        if (control <= 2) {
            chunks.uncompressed += u16(at + 1) + 1;
            at += 3 + u16(at + 1) + 1;
        } else if (control >= 0x80) {
            chunks.uncompressed += (static_cast<std::uint64_t>(control & 0x1f) << 16) + u16(at + 1) + 1;
            at += 5 + (control >= 0xc0 ? 1 : 0) + u16(at + 3) + 1;
        } else {
            ADD_FAILURE() << "invalid LZMA2 control byte " << control;
            return chunks;
        }
        ++chunks.count;
    }
}

std::string liblzma_decode(std::string_view stream) {
    std::uint64_t memlimit = UINT64_MAX;
    std::size_t in_pos = 0, out_pos = 0;
    std::string out(64u << 20, '\0');
    lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(stream.data()),
                                             &in_pos, stream.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                             &out_pos, out.size());
    EXPECT_EQ(ret, LZMA_OK);
    EXPECT_EQ(in_pos, stream.size());
    out.resize(out_pos);
    return out;
}

TEST(PackXz, OneJobGivesTheBytesOfASingleBlockEncoder) {
    for (std::size_t size : {std::size_t{0}, std::size_t{10240}, std::size_t{3u << 20}}) {
        SCOPED_TRACE(size);
        std::string data = segmented_sample(size);
        auto stream = xz_compress(data);
        ASSERT_TRUE(stream) << stream.error().message;
        EXPECT_TRUE(*stream == one_shot_stream(data));
    }
}

TEST(PackXz, InputInPiecesOfAnySizeGivesTheSameBytes) {
    std::string data = segmented_sample(3u << 20);
    for (unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        auto whole = xz_compress(data, {}, jobs);
        ASSERT_TRUE(whole) << whole.error().message;
        TempDir dir;
        auto compressor = PayloadCompressor::create(jobs, dir.path().string());
        ASSERT_TRUE(compressor) << compressor.error().message;
        std::mt19937 random(3);
        for (std::size_t at = 0; at < data.size();) {
            std::size_t n = std::min<std::size_t>(random() % 20000, data.size() - at);
            ASSERT_TRUE(compressor->write(std::string_view(data).substr(at, n)));
            at += n;
        }
        std::string pieces;
        auto done = compressor->finish([&](std::string_view bytes) -> std::expected<void, Failure> {
            pieces += bytes;
            return {};
        });
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(done->size, pieces.size());
        EXPECT_EQ(done->archive_size, data.size());
        EXPECT_TRUE(pieces == *whole);
        // Nothing is left in the folder: the spill files are unlinked.
        EXPECT_TRUE(testing::folder_entries(dir.path()).empty());
    }
}

// Several segments joined into one block: the payload's layout, one
// dictionary reset at the start, new properties at every later segment, one
// end marker; the same bytes every time; and every decoder the payload meets
// gets the input back exactly.
TEST(PackXz, SegmentsJoinIntoOneBlockThatEveryDecoderReads) {
    std::string data = segmented_sample(9u << 20);
    const std::string single = one_shot_stream(data);
    std::string stream;
    for (unsigned jobs : {2u, 8u}) {
        SCOPED_TRACE(jobs);
        auto first = xz_compress(data, {}, jobs);
        ASSERT_TRUE(first) << first.error().message;
        auto second = xz_compress(data, {}, jobs);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_TRUE(*first == *second) << "two runs with the same segments differ";
        EXPECT_FALSE(*first == single);

        Chunks chunks = lzma2_chunks(*first);
        EXPECT_EQ(chunks.dictionary_resets, 1u);
        EXPECT_EQ(chunks.first_dictionary_reset, 0u);
        EXPECT_GE(chunks.new_properties, jobs - 1);
        // The first end marker comes after all of the data.
        EXPECT_TRUE(chunks.end_marker);
        EXPECT_EQ(chunks.uncompressed, data.size());
        EXPECT_TRUE(liblzma_decode(*first) == data);
        stream = *first;
    }

    TempDir dir;
    write_file(dir / "p.xz", stream);
    testing::expect_payload_layout(dir / "p.xz");
    struct Decoder {
        std::string program;
        std::vector<std::string> argv;
    };
    const Decoder decoders[] = {
        {"xz", {"xz", "-dc", dir / "p.xz"}},
        {"busybox", {"busybox", "xz", "-dc", dir / "p.xz"}},
        {"busybox", {"busybox", "unxz", "-c", dir / "p.xz"}},
    };
    for (const Decoder& decoder : decoders) {
        SCOPED_TRACE(decoder.argv[1]);
        if (!testing::have_program(decoder.program)) {
            std::cout << "skipping " << decoder.argv[0] << " " << decoder.argv[1] << ": " << decoder.program
                      << " is not installed\n";
            continue;
        }
        auto decoded = run_process(decoder.argv);
        ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
        EXPECT_TRUE(decoded.out == data);
    }
    auto tested = run_process({"xz", "-t", dir / "p.xz"});
    EXPECT_EQ(tested.exit_code, 0) << tested.err;
}

// How many segments, and where: at most the jobs up to their mean size
// (then more), none below a mebibyte, cut at cost-block edges (so tar blocks
// stay whole), each within half and one and a half mean sizes, and the
// costlier parts in shorter segments.
TEST(PackXz, SegmentsFollowTheJobsTheSizeAndTheEstimatedWork) {
    constexpr std::uint64_t MiB = 1u << 20;
    struct Case {
        std::uint64_t size;
        unsigned jobs, segments;
    };
    const Case cases[] = {{0, 1, 1},
                          {0, 8, 1},
                          {min_segment_size - 1, 8, 1},
                          {2 * min_segment_size, 8, 2},
                          {64 * MiB + 12345, 8, 8},
                          {64 * MiB, 1, 1},
                          {5 * MiB, 4, 4},
                          {200 * MiB, 2, 9},  // more than the jobs: at most 24 MiB each on average
                          {1024 * MiB, 8, 43}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.jobs) + " jobs");
        // Cheap bytes in the first half, four times as costly in the second.
        const std::uint64_t blocks = (c.size + cost_block - 1) / cost_block;
        std::vector<std::uint64_t> costs(blocks);
        for (std::uint64_t b = 0; b < blocks; ++b) costs[b] = (b < blocks / 2 ? 1 : 4) * cost_block;
        SegmentLayout layout = plan_segments(c.size, c.jobs, costs);
        ASSERT_EQ(layout.count(), c.segments);
        EXPECT_EQ(layout.starts.front(), 0u);
        EXPECT_EQ(layout.starts.back(), c.size);
        if (c.segments == 1) {
            EXPECT_EQ(layout.dictionary_of(0), payload_dictionary_size);
            EXPECT_EQ(layout.priming_of(0), 0u);
            continue;
        }
        const std::uint64_t mean = c.size / c.segments;
        for (unsigned i = 0; i < layout.count(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            EXPECT_EQ(layout.starts[i] % cost_block, 0u);
            EXPECT_GE(layout.size_of(i), std::max(mean / 2, min_segment_size) - cost_block);
            EXPECT_LE(layout.size_of(i), mean + mean / 2 + cost_block);
            // Primed with the input before it, as far as there is any.
            EXPECT_EQ(layout.priming_of(i), std::min(layout.starts[i], least_priming_steps * priming_step));
            EXPECT_LE(layout.dictionary_of(i), payload_dictionary_size);
            EXPECT_GE(std::uint64_t{layout.dictionary_of(i)},
                      std::min<std::uint64_t>(layout.priming_of(i) + layout.size_of(i), payload_dictionary_size));
        }
        // The cheap first half is cut into fewer, longer segments.
        if (c.segments >= 4) {
            EXPECT_GT(layout.size_of(0), layout.size_of(layout.count() - 1));
        }
    }
    // Without an estimate for each block, every byte counts the same: the
    // first segment, which alone is not primed, is the longest.
    SegmentLayout even = plan_segments(64 * MiB, 4, {});
    ASSERT_EQ(even.count(), 4u);
    for (unsigned i = 1; i < even.count(); ++i) EXPECT_GT(even.size_of(0), even.size_of(i));
}

// A segment that repeats what came before its cut draws on it (long matches
// over the cut count, not those within the segment), and the priming follows
// the cut in the middle: the least for input that does not look back, up to
// the mean segment size for input that does, in proportion between.
TEST(PackXz, PrimingFollowsWhatTheSegmentsDrawFromBeforeTheirCuts) {
    constexpr std::uint64_t MiB = 1u << 20;
    std::mt19937 random(9);
    auto noise = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    };
    const std::string before = noise(MiB), half = noise(MiB / 2);
    EXPECT_GT(estimate_reach(before + before.substr(0, MiB / 2) + half, MiB), MiB / 2 * 9 / 10);
    EXPECT_EQ(estimate_reach(before + half + half, MiB), 0u);
    EXPECT_EQ(estimate_reach(before, 0), 0u);

    struct Case {
        std::vector<Reach> reach;
        std::uint64_t mean, priming;
    };
    const std::uint64_t probe = 4 * MiB;
    const Reach none{0, probe}, full{probe * full_reach_percent / 100, probe}, all{probe, probe};
    const Reach half_full{probe * full_reach_percent / 200, probe};
    const Case cases[] = {
        {{none, none, none}, 8 * MiB, least_priming_steps * MiB},
        {{full, all, full}, 20 * MiB, 20 * MiB},
        {{half_full, half_full, all}, 20 * MiB, 10 * MiB},
        {{all, none, none}, 20 * MiB, least_priming_steps * MiB},  // one cut alone
        {{}, 8 * MiB, least_priming_steps * MiB},
        {{all}, MiB + MiB / 2, MiB},  // never more than the mean
    };
    for (const Case& c : cases) EXPECT_EQ(choose_priming(c.reach, c.mean), c.priming) << c.mean << " " << c.reach.size();

    SegmentLayout layout = plan_segments(64 * MiB, 8, {}, 5 * MiB);
    ASSERT_EQ(layout.count(), 8u);
    EXPECT_EQ(layout.priming_of(0), 0u);
    for (unsigned i = 1; i < layout.count(); ++i) EXPECT_EQ(layout.priming_of(i), 5 * MiB);
}

// The estimate of the encoder's work sees what makes it slow: bytes it
// weighs one by one (random) cost more than text, and far more than runs it
// codes in long matches (zeros).
TEST(PackXz, WorkEstimateTellsSlowFromFastBytes) {
    std::mt19937 random(5);
    std::string noise(cost_block, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const std::string zeros(cost_block, '\0');
    std::vector<std::uint64_t> costs(3);
    estimate_costs(zeros + noise + sample_data(cost_block), costs);
    EXPECT_LT(costs[0] * 3, costs[1]);
    EXPECT_LT(costs[0] * 2, costs[2]);
    EXPECT_LT(costs[2], costs[1]);
}

TEST(PackXz, ThreadsFollowJobsCoresAndMemoryButNeverTheBytes) {
    constexpr std::uint64_t MiB = 1u << 20;
    struct Case {
        unsigned segments, jobs, cores;
        std::optional<std::uint64_t> available;
        std::uint64_t per_encoder;
        unsigned threads;
        bool memory_limited;
    };
    const Case cases[] = {
        {8, 8, 15, 20000 * MiB, 200 * MiB, 8, false},   // enough of everything
        {8, 8, 2, 20000 * MiB, 200 * MiB, 2, false},    // a small CI runner
        {43, 8, 15, 20000 * MiB, 200 * MiB, 8, false},  // more segments than jobs
        {8, 8, 15, 1000 * MiB, 200 * MiB, 4, true},     // four fifths of 1000 MiB hold four
        {8, 8, 15, 100 * MiB, 700 * MiB, 1, true},      // one always runs
        {8, 8, 15, std::nullopt, 700 * MiB, 8, false},  // unknown memory: no cap
        {1, 8, 15, 100 * MiB, 700 * MiB, 1, false},
        {4, 4, 0, 20000 * MiB, 200 * MiB, 1, false},
    };
    for (const Case& c : cases) {
        std::optional<AvailableMemory> available;
        if (c.available) available = AvailableMemory{*c.available, "MemAvailable"};
        CompressionPlan plan = plan_threads(c.segments, c.jobs, c.cores, available, c.per_encoder);
        EXPECT_EQ(plan.segments, c.segments);
        EXPECT_EQ(plan.threads, c.threads) << c.segments << " segments, " << c.cores << " cores";
        EXPECT_EQ(plan.memory_limited, c.memory_limited);
    }
}

// The bytes are a function of the input and the jobs alone, so a quibor-pack
// built by another compiler must make the same: an argument once read after
// another had moved it away, in an order each compiler chooses, gave g++ and
// clang++ different dictionaries. The encoder's sources are built here with
// clang++ (16 or later, for libstdc++ 12's <expected>) and compared with this
// g++-built test.
TEST(PackXz, ClangBuiltEncoderGivesTheSameBytes) {
    std::string clang;
    for (const char* candidate : {"clang++-19", "clang++-18", "clang++-17", "clang++-16", "clang++"}) {
        if (!testing::have_program(candidate)) continue;
        auto version = run_process({candidate, "-dumpversion"});
        if (version.exited && version.exit_code == 0 && std::atoi(version.out.c_str()) >= 16) {
            clang = candidate;
            break;
        }
    }
    if (clang.empty()) GTEST_SKIP() << "no clang++ 16 or later (scripts/install-deps installs clang-16)";
    const std::string top = QUIBOR_SOURCE_DIR;
    TempDir dir;
    // libstdc++ 12 offers std::expected only when __cpp_concepts says
    // 202002L, which clang 16 does not although it has what <expected> needs.
    std::vector<std::string> build = {clang, "-std=c++2b", "-O1", "-Wno-macro-redefined", "-D__cpp_concepts=202002L",
                                      "-I" + top, "-o", dir / "xz_payload", top + "/tests/tools/xz_payload.cpp"};
    for (const char* source : {"builder/compression/xz_encoder.cpp", "builder/compression/machine.cpp",
                               "builder/files/files.cpp", "builder/cleanup/cleanup.cpp", "format/shown_text.cpp"})
        build.push_back(top + "/" + source);
    build.insert(build.end(), {"-llzma", "-pthread"});
    auto built = run_process(build);
    ASSERT_TRUE(built.exited && built.exit_code == 0) << built.describe();

    const std::string data = segmented_sample(9u << 20);
    write_file(dir / "input", data);
    for (unsigned jobs : {1u, 3u, 8u}) {
        SCOPED_TRACE(jobs);
        auto ours = xz_compress(data, {}, jobs);
        ASSERT_TRUE(ours) << ours.error().message;
        auto theirs = run_process({dir / "xz_payload", dir / "input", std::to_string(jobs)});
        ASSERT_TRUE(theirs.exited && theirs.exit_code == 0) << theirs.err;
        EXPECT_TRUE(theirs.out == *ours) << clang << " made " << theirs.out.size() << " bytes, g++ " << ours->size();
    }
}

TEST(PackXz, StreamHasTheLayoutOfThePayload) {
    if (!testing::have_program("xz")) GTEST_SKIP() << "xz is not installed";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10240}, std::size_t{3u << 20}}) {
        SCOPED_TRACE(size);
        std::string data = sample_data(size);
        auto stream = xz_compress(data);
        ASSERT_TRUE(stream) << stream.error().message;
        // Stream header with check CRC64, footer magic at the very end.
        EXPECT_EQ(stream->substr(0, 8), std::string("\xfd" "7zXZ\0\0\x04", 8));
        EXPECT_EQ(stream->substr(stream->size() - 2), "YZ");

        TempDir dir;
        write_file(dir / "p.xz", *stream);
        testing::expect_payload_layout(dir / "p.xz");

        auto decompressed = run_process({"xz", "-dc", dir / "p.xz"});
        ASSERT_EQ(decompressed.exit_code, 0) << decompressed.err;
        EXPECT_TRUE(decompressed.out == data);
    }
}

TEST(PackXz, ProgressRisesToTheTotal) {
    std::string data = sample_data(5u << 20);
    std::vector<std::uint64_t> seen;
    auto stream = xz_compress(data, [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, data.size());
        seen.push_back(done);
    });
    ASSERT_TRUE(stream);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), data.size());
}

}  // namespace
}  // namespace quibor::pack
