// The payload dump as a black box: what arrives, how it is written, and how
// failures of standard output end it.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "support/package_builder.h"
#include "support/raw_package.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

// Has packages write their payload to standard output and compares the bytes, messages, statuses
// and even the sizes of the system writes with what is expected. dump_env() sets the variable that
// selects the dump, and each run here passes it on, since without it the package would start an
// upgrade. The suite's package carries a megabyte of noise, and payload_ keeps its payload,
// extracted on the host, as the reference. Tests that need an exact or empty payload link a raw
// package instead, and traced_writes() runs such a package under strace for the test of the writer
// rules.
RunOptions dump_env() {
    RunOptions options;
    options.env = base_environment();
    options.env["FWQBX_DUMPOUT"] = "STDOUT";
    return options;
}

class PayloadDumpTest : public ::testing::Test {
protected:
    // A package whose payload is well over a pipe's capacity: random bytes don't compress.
    static void SetUpTestSuite() {
        // Without a sandbox nothing is built and the three pointers stay null, which the deletes
        // in the tear-down accept.
        if (Sandbox::unavailable_reason()) return;
        dir_ = new TempDir;
        const fs::path tree = dir_->path() / "tree";
        fs::create_directories(tree / "data");
        // The fixed seed gives the same noise in every run, so a failure can be repeated.
        std::mt19937 random(7);
        std::string noise(1 << 20, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        write_file(tree / "data" / "noise.bin", noise);
        PackageInputs inputs;
        inputs.tree = tree;
        package_ = new fs::path(build_package(dir_->path(), inputs));
        payload_ = new std::string(payload_of(*package_));
    }
    static void TearDownTestSuite() {
        delete payload_;
        delete package_;
        delete dir_;
    }
    void SetUp() override { QUIBOR_REQUIRE_SANDBOX(); }

    static inline TempDir* dir_ = nullptr;
    static inline fs::path* package_ = nullptr;
    static inline std::string* payload_ = nullptr;
};

TEST_F(PayloadDumpTest, ThePayloadArrivesByteForByteInAFileAndThroughAPipe) {
    // Guards the tests on pipes: a payload that fitted into a pipe's buffer (64 KiB by default on
    // Linux) would never make the package wait or meet a reader that has left.
    ASSERT_GT(payload_->size(), 1u << 20);
    // These are the first bytes of an xz stream, and "YZ" below ends its footer. The literal is
    // split because "7" would be read as part of the hex escape, and the length is given because
    // the sixth byte is NUL.
    EXPECT_EQ(payload_->substr(0, 6), std::string_view("\xFD" "7zXZ\0", 6));
    EXPECT_EQ(payload_->substr(payload_->size() - 2), "YZ");

    Sandbox sandbox;
    RunResult piped = sandbox.run({Sandbox::inside(*package_).string()}, dump_env());
    EXPECT_TRUE(piped.exited && piped.exit_code == 0) << piped.describe();
    EXPECT_EQ(piped.err, "");
    // A plain comparison inside EXPECT_TRUE keeps a megabyte of binary data out of the failure
    // message.
    EXPECT_TRUE(piped.out == *payload_) << "pipe output differs from the payload item";

    RunOptions to_file = dump_env();
    to_file.stdout_file = sandbox.work() / "dumped";
    RunResult filed = sandbox.run({Sandbox::inside(*package_).string()}, to_file);
    EXPECT_TRUE(filed.exited && filed.exit_code == 0) << filed.describe();
    EXPECT_TRUE(read_file(sandbox.work() / "dumped") == *payload_) << "file output differs from the payload item";
    // The dump stores the script too, and leaves it.
    EXPECT_TRUE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
}

TEST_F(PayloadDumpTest, ANonBlockingPipeWithASlowReaderGetsEverything) {
    Sandbox sandbox;
    const std::string exec = Sandbox::inside(fs::path(QUIBOR_BUILD_DIR) / "bin" / "quibor_test_exec").string();
    // While the reader sleeps the pipe fills up, and a write on a non-blocking descriptor then
    // fails with EAGAIN instead of waiting; the package has to try again without losing or
    // repeating bytes. Its status goes through a file because a pipeline reports that of its last
    // command, here cat.
    RunResult result = sandbox.shell("{ '" + exec + "' --nonblock-stdout -- '" + Sandbox::inside(*package_).string() +
                                         "'; echo $? > '" + Sandbox::inside(sandbox.work()).string() + "/status'; } | { sleep 1; cat > '" + Sandbox::inside(sandbox.work()).string() + "/out'; }",
                                     dump_env());
    EXPECT_EQ(read_file(sandbox.work() / "status"), "0\n") << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(sandbox.work() / "out") == *payload_);
}

TEST_F(PayloadDumpTest, FailingStandardOutputEndsTheDumpWithItsMessage) {
    {
        Sandbox sandbox;
        // head leaves after 10,000 bytes, and the rest is far more than the pipe can hold, so a
        // later write must fail. Status 1 with a message shows that the package handles the error
        // and is not killed by SIGPIPE.
        RunResult result = sandbox.shell("{ '" + Sandbox::inside(*package_).string() +
                                             "' 2>'" + Sandbox::inside(sandbox.work()).string() + "/err'; echo $? > '" + Sandbox::inside(sandbox.work()).string() + "/status'; } | head -c 10000 >/dev/null",
                                         dump_env());
        EXPECT_EQ(read_file(sandbox.work() / "status"), "1\n") << result.describe();
        EXPECT_EQ(read_file(sandbox.work() / "err"),
                  "Error, failed to write data with length 4096: Os { code: 32, kind: BrokenPipe, message: "
                  "\"Broken pipe\" }\n");
    }
    {
        Sandbox sandbox;
        // Here the very first write fails for lack of space, with no reader involved.
        RunResult result = sandbox.run({Sandbox::inside(*package_).string()}, dump_env(), ExecOptions{.stdout_to_full = true});
        EXPECT_TRUE(result.exited && result.exit_code == 1) << result.describe();
        EXPECT_EQ(result.err,
                  "Error, failed to write data with length 4096: Os { code: 28, kind: StorageFull, message: "
                  "\"No space left on device\" }\n");
    }
    {
        Sandbox sandbox;
        // A closed descriptor is no failure, unlike the two cases above: the dump ends with 0 and
        // without a message.
        RunResult result = sandbox.run({Sandbox::inside(*package_).string()}, dump_env(), ExecOptions{.close_fds = {1}});
        EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(PayloadDumpTest, AnEmptyPayloadWritesNothing) {
    Sandbox sandbox;
    const fs::path package = link_raw_package(sandbox.work(), RawItems{});
    RunResult result = sandbox.run({Sandbox::inside(package).string()}, dump_env());
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// The lengths of the system writes on descriptor 1, as strace saw them.
std::vector<std::size_t> traced_writes(const Sandbox& sandbox, const fs::path& package, std::string& output) {
    RunOptions options = dump_env();
    // A regular file takes a write whole where a full pipe might take part of it, so the lengths
    // show the package's own choices.
    options.stdout_file = sandbox.work() / "out";
    // With -o the trace goes to its own file and stays out of the package's standard error.
    RunResult traced = sandbox.run({"/usr/bin/strace", "-qq", "-e", "trace=write", "-e", "signal=none", "-o",
                                    Sandbox::inside(sandbox.work() / "trace").string(), Sandbox::inside(package).string()},
                                   options);
    EXPECT_TRUE(traced.exited && traced.exit_code == 0) << traced.describe();
    output = read_file(sandbox.work() / "out");
    std::vector<std::size_t> lengths;
    const std::string trace = read_file(sandbox.work() / "trace");
    // Captures the length asked for and the length returned. Writes on other descriptors don't
    // match, nor does a failed one, whose result is -1.
    static const std::regex kWrite(R"(write\(1, .*, (\d+)\) += (\d+))");
    for (std::sregex_iterator it(trace.begin(), trace.end(), kWrite), end; it != end; ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]) << "a short write in the trace";
        lengths.push_back(std::stoul((*it)[2]));
    }
    return lengths;
}

TEST_F(PayloadDumpTest, SystemWritesFollowTheWriterRules) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    Sandbox sandbox;
    {
        // No line feed at all: straight 4,096-byte writes and the short last one.
        RawItems items;
        // 1,300 × 4,096 = 5,324,800, which leaves 156 bytes for the last write.
        items.payload = std::string(5'324'956, 'a');
        const fs::path package = link_raw_package(sandbox.work(), items, "plain");
        std::string output;
        const std::vector<std::size_t> writes = traced_writes(sandbox, package, output);
        std::vector<std::size_t> expected(1300, 4096);
        expected.push_back(156);
        EXPECT_EQ(writes, expected);
        EXPECT_TRUE(output == items.payload);
    }
    {
        // Line feeds at 100 (followed by more than 1,024 bytes in its chunk) and at 8,000.
        RawItems items;
        // The first write takes only 101 bytes, so the next chunk starts at offset 101 and not at
        // 4,096. The chunks are then 101 to 4,196, 4,197 to 8,292 and 8,293 to 11,999. The line
        // feed at 8,000 lies in the second of these: 8,001 - 4,197 = 3,804 bytes go out, and the
        // 292 left are few enough to wait in the buffer.
        items.payload = std::string(12'000, 'b');
        items.payload[100] = '\n';
        items.payload[8000] = '\n';
        const fs::path package = link_raw_package(sandbox.work(), items, "lines");
        std::string output;
        const std::vector<std::size_t> writes = traced_writes(sandbox, package, output);
        // 101 bytes up to the first line feed; then a line-feed-free 4,096-byte chunk;
        // then up to the second line feed with the 292 bytes after it buffered; the
        // buffer goes out before the last, 3,707-byte chunk.
        EXPECT_EQ(writes, (std::vector<std::size_t>{101, 4096, 3804, 292, 3707}));
        EXPECT_TRUE(output == items.payload);
    }
}

}  // namespace
}  // namespace quibor::testing
