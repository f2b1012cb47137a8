/*
 * Compresses generated data with xz_compress and checks the result from outside: fixed bytes at
 * both ends, the layout expected of a payload, and a round trip through the xz program. A second
 * test follows the progress callback.
 */
#include <gtest/gtest.h>

#include <random>

#include "pack/pack_helpers.h"
#include "package/xz_encoder.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

using quibor::testing::TempDir;  // the test's folder, not the tool's pack::TempDir
using quibor::testing::run_process;
using quibor::testing::write_file;

std::string sample_data(std::size_t size) {
    // The fixed seed gives the same data on each run.
    std::mt19937 random(7);
    std::string data;
    while (data.size() < size) {
        // Text with repetition, and now and then incompressible bytes.
        data += "line " + std::to_string(random() % 1000) + " of the payload\n";
        if (random() % 8 == 0)
            for (int i = 0; i < 64; ++i) data += static_cast<char>(random());
    }
    // The loop overshoots, so the data is cut to the exact size; size 0 gives an empty string.
    data.resize(size);
    return data;
}

TEST(PackXz, StreamHasTheLayoutOfThePayload) {
    if (!testing::have_program("xz")) GTEST_SKIP() << "xz is not installed";
    // From empty input up to 3 MiB.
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
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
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
    // Equal neighbours pass: progress may pause but not go back.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), data.size());
}

}  // namespace
}  // namespace quibor::pack
