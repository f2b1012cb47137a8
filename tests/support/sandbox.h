// A private gateway root for running package executables in tests: a mount
// and PID namespace (a user namespace too when not root, through bwrap) in
// which /tmp, /etc and /dev are folders of the test, so the package's absolute
// paths touch nothing of this machine.
//
// The sandbox's own binds hide whatever lies below them, and a checkout (with
// its build folder) may lie anywhere, under /tmp for instance. So programs and
// files of the test are reached inside only through paths that the sandbox
// itself provides: the build tree's test-work and bin folders are bound at
// /run/quibor/, and inside() gives a host path's name there. The checkout
// and the build tree are hidden inside wherever they lie, so that a test that
// used a host path would fail from every checkout, not only from some.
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
    // A folder for the test's own files, on the host; inside(work()) inside.
    fs::path work() const { return root_ / "work"; }

    // The name inside of a host path below the build tree's test-work or bin
    // folder (every test folder and the packages built in them).
    static fs::path inside(const fs::path& host);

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
