/*
 * Backs the package build tests: it locates the tool and its sample inputs, asks what the machine
 * offers, and picks apart what the tool prints and writes. Lookups that find nothing return an
 * empty list, false or nullopt, which leaves the decision to skip or fail to the test. The payload
 * check instead runs xz and reports through gtest itself. The FIFO helper is the one piece with
 * state: a thread that is joined when the object goes.
 */
#include "builder/pack_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace quibor::pack::testing {

std::vector<std::string> folder_entries(const fs::path& path) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep a missing folder from throwing: the loop then never runs. An
    // error while advancing ends it with the names read so far.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool have_program(std::string_view name) {
    std::istringstream dirs(quibor::testing::base_environment().at("PATH"));
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    return false;
}

std::string pack_tool() {
    const char* given = std::getenv("QUIBOR_PACK");
    // A variable that is set but empty counts as unset.
    return given != nullptr && *given != '\0' ? given : QUIBOR_BUILD_DIR "/bin/quibor-pack";
}
std::string sample_tree() { return QUIBOR_SOURCE_DIR "/sample/tree"; }
std::string sample_build_info() { return QUIBOR_SOURCE_DIR "/sample/build-info.txt"; }

std::vector<std::size_t> find_all(std::string_view haystack, std::string_view needle) {
    std::vector<std::size_t> hits;
    if (needle.empty()) return hits;
    // The search resumes one byte after each hit, so overlapping matches count: "aa" in "aaa" is
    // found at 0 and 1.
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
        hits.push_back(at);
    return hits;
}

FifoWriter::FifoWriter(fs::path fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([path = fifo_.string()] {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });
}

// The open needs O_NONBLOCK: a blocking one would wait for a writer that never comes if the thread
// had already opened and closed its end.
FifoWriter::~FifoWriter() {
    // Held open until the thread is done, so that its open returns whether
    // it came before or after this one.
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> memory_limited(std::size_t bytes) {
    if (!have_program("prlimit")) return {};
    // The closing "--" ends prlimit's own options, so the caller can append a program and its
    // arguments as they are.
    return {"prlimit", "--as=" + std::to_string(bytes), "--"};
}

std::optional<std::string> summary_field(std::string_view summary, std::string_view name) {
    // The colon is part of the key, so asking for "digest" does not match a "digest item:" line.
    std::string key = std::string(name) + ":";
    std::istringstream lines{std::string(summary)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        // When nothing but blanks follows the colon the search gives npos, and the erase leaves an
        // empty string, which differs from the nullopt of a missing field.
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::nullopt;
}

// The ASSERTs return from this function only, so the calling test goes on after a failed xz run.
void expect_payload_layout(const fs::path& xz_file) {
    using quibor::testing::run_process;
    auto human = run_process({"xz", "-lvv", xz_file.string()});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_NE(human.out.find("Streams:           1\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Blocks:            1\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Check:             CRC64\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Stream Padding:    0 B\n"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Sizes in headers:  Yes\n"), std::string::npos) << human.out;
    // The robot form: one block line, flags "cu", the filter chain.
    auto listed = run_process({"xz", "--robot", "-lvv", xz_file.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::size_t blocks = 0;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("block\t")) continue;
        ++blocks;
        EXPECT_NE(line.find("\tcu\t"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("\t--lzma2=dict=64MiB")) << line;
        EXPECT_NE(line.find("\tCRC64\t"), std::string::npos) << line;
    }
    EXPECT_EQ(blocks, 1u) << listed.out;
}

}  // namespace quibor::pack::testing
