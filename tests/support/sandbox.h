// A private gateway root for running package executables in tests: a mount
// and PID namespace (a user namespace too when not root, through bwrap) in
// which /tmp, /etc and /dev are folders of the test, so the package's absolute
// paths touch nothing of this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace quibor::testing {

struct SandboxOptions {
    bool mount_proc = true;                    // false: /proc is an empty folder
    bool tmp_read_only = false;
    std::optional<unsigned long> tmp_size;     // a tmpfs of this many bytes as /tmp (not visible from outside)
    bool etc_read_only = false;
    bool hide_shell = false;                   // no /bin/sh
};

// How the program is started inside the sandbox (through the test exec helper).
struct ExecOptions {
    std::vector<int> close_fds;                // closed before the exec
    std::optional<std::string> argv0;          // argument 0 instead of the program path
    bool nonblock_stdout = false;              // set O_NONBLOCK on descriptor 1
    bool stdout_to_full = false;               // descriptor 1 on /dev/full
    bool ignore_sighup = false;
    std::optional<fs::path> cwd;               // working directory inside
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options = {});

    // Why sandboxes can't be made on this machine, or nothing when they can.
    static std::optional<std::string> unavailable_reason();

    // Host-side folders that are /tmp, /etc and /dev inside.
    fs::path tmp() const { return root_ / "tmp"; }
    fs::path etc() const { return root_ / "etc"; }
    fs::path dev() const { return root_ / "dev"; }
    // A folder for the test's own files; the same path inside and outside.
    fs::path work() const { return root_ / "work"; }

    RunResult run(const std::vector<std::string>& argv, RunOptions run = {}, ExecOptions exec = {}) const;
    // Runs a /bin/sh command line inside (for checks that must look inside).
    RunResult shell(const std::string& command, RunOptions run = {}) const;

private:
    std::vector<std::string> bwrap_prefix() const;
    SandboxOptions options_;
    TempDir dir_;
    fs::path root_;
};

// Skips the current test with the reason when sandboxes are unavailable.
#define QUIBOR_REQUIRE_SANDBOX()                                                   \
    do {                                                                           \
        if (auto reason = ::quibor::testing::Sandbox::unavailable_reason()) {      \
            GTEST_SKIP() << "no private mount namespace for the package: " << *reason; \
        }                                                                          \
    } while (0)

}  // namespace quibor::testing
