/*
 * Holds what the build needs to know about each target and runs the C++ compiler that links a
 * package. One table feeds name parsing, target names, glibc floors and cross compilers.
 * runner_library and default_compiler find the inputs of a link, and link_package starts the
 * compiler as a child process and waits for it. Failures come back as text that names the path or
 * command concerned.
 */
#include "package/link.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "package/files.h"

extern char** environ;

namespace quibor::pack {

namespace {

struct TargetFacts {
    Target target;
    // Besides being parsed and printed, this name is the folder of the target's runner library.
    std::string_view name;
    std::string_view glibc_floor;
    std::string_view cross_compiler;
};

constexpr TargetFacts kTargets[] = {
    {Target::x86_64, "x86_64", "2.2.5", "x86_64-linux-gnu-g++"},
    {Target::aarch64, "aarch64", "2.17", "aarch64-linux-gnu-g++"},
    {Target::armhf, "armhf", "2.4", "arm-linux-gnueabihf-g++"},
};

const TargetFacts& facts(Target target) {
    for (const TargetFacts& known : kTargets) {
        if (known.target == target) return known;
    }
    return kTargets[0];
}

}  // namespace

// Names must match exactly, including case; an unknown name yields no value and the caller decides
// how to report it.
std::optional<Target> parse_target(std::string_view name) {
    if (name == "native") return Target::native;
    for (const TargetFacts& known : kTargets) {
        if (known.name == name) return known.target;
    }
    return std::nullopt;
}

std::string_view target_name(Target target) { return facts(target).name; }

std::string_view glibc_floor(Target target) { return facts(target).glibc_floor; }

// The path is relative to the running executable, so the installation can be moved as a whole.
// From /opt/q/bin, aarch64 gives /opt/q/bin/../lib/quibor/aarch64/libquibor_runner.a.
std::expected<std::string, Failure> runner_library(Target target) {
    auto dir = own_directory();
    if (!dir) return std::unexpected(dir.error());
    const std::string folder = target == Target::native ? "native" : std::string(target_name(target));
    std::string path = *dir + "/../lib/quibor/" + folder + "/libquibor_runner.a";
    struct stat st {};
    std::string why;
    // stat follows symbolic links, so a link to a regular file is accepted. An empty reason means
    // that the library is usable as a path.
    if (::stat(path.c_str(), &st) != 0) why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) why = "not a file";
    if (!why.empty())
        return std::unexpected(
            failure("no runner library for target " + std::string(target_name(target)) + ": " + path + ": " + why));
    return path;
}

std::expected<std::string, Failure> default_compiler(Target target) {
    std::vector<std::string_view> names =
        target == Target::native ? std::vector<std::string_view>{"g++", "c++"}
                                 : std::vector<std::string_view>{facts(target).cross_compiler};
    std::string tried;
    for (std::string_view name : names) {
        // The first name found in PATH wins, so g++ is preferred to c++ for a native build. If
        // both are absent, the message lists "g++ or c++".
        if (std::string path = find_program(name); !path.empty()) return path;
        tried += tried.empty() ? std::string(name) : " or " + std::string(name);
    }
    return std::unexpected(failure("no C++ compiler for target " + std::string(target_name(target)) + " (" + tried +
                                   " not found in PATH); give one with --cxx"));
}

// Runs the compiler without a shell, so spaces in paths need no quoting. The library follows the
// image source because a linker takes from an archive the members that resolve symbols already
// left undefined.
std::expected<void, Failure> link_package(const std::string& cxx, const std::string& image_source,
                                          const std::string& library, const std::string& output) {
    // Static libstdc++ and libgcc leave libc.so.6 as the only dependency; no
    // build ID, so that packages that differ in their keys differ nowhere else.
    // The SysV hash table beside the GNU one: loaders before glibc 2.5 read only that.
    std::vector<std::string> args = {cxx,          "-o",           output,         image_source,     library,
                                     "-static-libstdc++", "-static-libgcc", "-Wl,--as-needed", "-Wl,--build-id=none",
                                     "-Wl,--hash-style=both", "-s", "-pie"};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the child has
    // been started.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The summary owns standard output; the compiler talks on standard error.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    // posix_spawnp returns its error number directly, so errno is not consulted. A compiler name
    // without a slash is looked up in PATH.
    int error = ::posix_spawnp(&pid, cxx.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(failure(cxx + ": cannot start the compiler: " + std::strerror(error)));
    int status = 0;
    // A signal can interrupt the wait while the compiler still runs; repeating it keeps the link
    // from being reported as failed too early.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(failure(cxx + ": waiting for the compiler: " + std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return std::unexpected(failure("linking the package failed: " + cxx + " exited with status " +
                                       std::to_string(WEXITSTATUS(status))));
    // Without options, waitpid reports only ended children, so one that did not exit was ended by
    // a signal.
    return std::unexpected(failure("linking the package failed: " + cxx + " was ended by signal " +
                                   std::to_string(WTERMSIG(status))));
}

}  // namespace quibor::pack
