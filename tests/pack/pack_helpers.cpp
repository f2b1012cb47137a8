/*
 * Gives the package tests their file and process tools. TempFolder owns a fresh folder and clears
 * it away in its destructor, and run uses one to catch the output of a child process. The file
 * functions throw on a failed open or write, whereas the lookups answer with false, an empty list
 * or nullopt. The tool and sample paths come from build-time macros, and QUIBOR_PACK can replace
 * the tool's.
 */
#include "pack/pack_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quibor::pack::testing {

TempFolder::TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quibor-pack-test.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    // Restore permissions a test took away, then remove depth first.
    ::nftw(path_.c_str(), [](const char* p, const struct stat* st, int type, FTW*) {
        // Adds owner access and keeps the other bits, so 0555 becomes 0755; entries cannot be
        // removed from a folder its owner may not write to. FTW_PHYS keeps the walk from following
        // symbolic links out of the folder.
        if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
    }, 16, FTW_PHYS);
    ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : 0; }, 16,
           FTW_DEPTH | FTW_PHYS);
}

// The mode given to open is reduced by the umask and applies only to a new file, so the chmod at
// the end sets the exact mode.
void write_file(const std::string& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        // Zero counts as a failure too, since content would not shrink and the loop would not end.
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error(path + ": write failed");
        }
        // write may take fewer bytes than offered; the next round sends the rest.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open");
    std::ostringstream all;
    // For an empty file this sets the fail bit of all, but str() still returns the empty string.
    all << in.rdbuf();
    return all.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives the same empty list as an empty one. Sorting is needed
// because readdir promises no order.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Output goes to files rather than pipes, so a child that writes much cannot block while the
// parent waits. argv must hold at least the program name.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env) {
    TempFolder io;
    std::string out_path = io / "out", err_path = io / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers lead into env_strings, which must be complete by now: growing it could move the
    // strings and leave them dangling.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_t pid = 0;
    // The error is the return value, not errno.
    int error = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(error));
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    // A child killed by signal 9 reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

bool have_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (::access((dir + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
    return false;
}

std::string pack_tool() {
    const char* given = std::getenv("QUIBOR_PACK");
    return given != nullptr && *given != '\0' ? given : QUIBOR_BUILD_DIR "/bin/quibor-pack";
}
std::string sample_tree() { return QUIBOR_SOURCE_DIR "/package/sample/tree"; }
std::string sample_build_info() { return QUIBOR_SOURCE_DIR "/package/sample/build-info.txt"; }

std::vector<std::size_t> find_all(std::string_view haystack, std::string_view needle) {
    std::vector<std::size_t> hits;
    if (needle.empty()) return hits;
    // Going on from at + 1 finds overlapping hits: "aa" in "aaa" gives 0 and 1.
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1))
        hits.push_back(at);
    return hits;
}

std::optional<std::string> summary_field(std::string_view summary, std::string_view name) {
    std::string key = std::string(name) + ":";
    std::istringstream lines{std::string(summary)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        // "size:  42" gives "42". If nothing but spaces follows the colon, find_first_not_of
        // returns npos and the whole value is erased, leaving an empty string.
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::nullopt;
}

}  // namespace quibor::pack::testing
