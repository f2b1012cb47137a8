// Helpers of the package build tests: the tool and its sample inputs,
// programs on the tests' PATH, and finding bytes in a built package.
// Folders, files and running programs come from support/process.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace quibor::pack::testing {

namespace fs = std::filesystem;

// Names in a folder, sorted; none when it cannot be read.
std::vector<std::string> folder_entries(const fs::path& path);

// Whether `name` is an executable in the PATH of base_environment(), the one
// the tests give the programs they start.
bool have_program(std::string_view name);

// The quibor-pack of this build, or $QUIBOR_PACK when set.
std::string pack_tool();
std::string sample_tree();
std::string sample_build_info();

// Every offset at which `needle` occurs in `haystack`.
std::vector<std::size_t> find_all(std::string_view haystack, std::string_view needle);

// Checks with the real xz that the file is a payload stream: one stream with
// check CRC64 and no padding, one block whose header records both sizes
// (flags "cu"), LZMA2 with a 64 MiB dictionary.
void expect_payload_layout(const fs::path& xz_file);

// Opens the FIFO for writing from a thread of its own and closes it at once,
// so that a reader that opens it blocking (which the code under test should
// never do) reads an end of file instead of waiting forever. When it goes it
// opens the FIFO for reading itself, which frees the thread if no reader came.
class FifoWriter {
public:
    explicit FifoWriter(fs::path fifo);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    fs::path fifo_;
    std::thread thread_;
};

// The argument vector that runs a program with at most `bytes` of address
// space (prlimit), or nothing when prlimit is missing.
std::vector<std::string> memory_limited(std::size_t bytes);

// Reads a field "name:  value" out of quibor-pack's summary.
std::optional<std::string> summary_field(std::string_view summary, std::string_view name);

}  // namespace quibor::pack::testing
