// Test helpers: temporary folders, files and running programs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quibor::testing {

namespace fs = std::filesystem;

// A fresh folder under the build tree (not under /tmp, which sandboxes replace),
// removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view contents, fs::perms mode = fs::perms(0644));

struct RunResult {
    bool exited = false;
    int exit_code = -1;  // when exited
    int signal = 0;      // when ended by a signal
    std::string out;
    std::string err;
    // Readable form for assertion messages.
    std::string describe() const;
};

struct RunOptions {
    std::map<std::string, std::string> env;  // the whole environment
    std::optional<std::string> stdin_data;   // default: /dev/null
    std::optional<fs::path> stdout_file;     // instead of capturing
};

// Starts argv[0] (searched in PATH) and collects its output and status.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// A minimal environment for tests: PATH, LANG=C.
std::map<std::string, std::string> base_environment();

}  // namespace quibor::testing
