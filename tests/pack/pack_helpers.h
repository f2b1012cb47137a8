// Helpers of the package build tests: private folders, files, running
// programs, and finding bytes in a built package.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibor::pack::testing {

// A private folder made with mkdtemp, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> folder_entries(const std::string& path);  // names, sorted

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with extra or removed (nullopt) variables
// and with standard input from /dev/null.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env = {});
bool have_program(std::string_view name);

// The quibor-pack of this build, or $QUIBOR_PACK when set.
std::string pack_tool();
std::string sample_tree();
std::string sample_build_info();

// Every offset at which `needle` occurs in `haystack`.
std::vector<std::size_t> find_all(std::string_view haystack, std::string_view needle);

// Reads a field "name:  value" out of quibor-pack's summary.
std::optional<std::string> summary_field(std::string_view summary, std::string_view name);

}  // namespace quibor::pack::testing
