// The programs quibor-pack starts (the --cxx compiler driver, a
// --sign-command's shell): started with our environment but for one
// variable and with chosen standard streams, and registered with the end
// handler (builder/cleanup/cleanup.h) from their start until they have been
// waited for, so that a signal that ends the build ends them too.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace quibor::pack {

// A standard stream of the child: ours, /dev/null, or a descriptor of ours
// (any other value) duplicated onto it.
inline constexpr int keep_stream = -1;
inline constexpr int null_stream = -2;

struct ChildStart {
    std::vector<std::string> argv = {};  // argv[0] the program, looked up in PATH unless it holds a '/'
    // "NAME=VALUE" in place of any NAME of our environment; empty: none.
    std::string variable = {};
    int in = keep_stream;
    int out = keep_stream;
    int err = keep_stream;
};

// The started child's process ID, or posix_spawnp's error number. The child
// starts with the signal mask from before the start (dispositions are reset
// by the exec; ignored ones, as under nohup, stay ignored).
[[nodiscard]] std::expected<pid_t, int> start_child(const ChildStart& start);

// Waits for the child through interruptions and unregisters it: its raw
// wait status, or waitpid's error number.
[[nodiscard]] std::expected<int, int> wait_child(pid_t pid);

// "exited with status N" or "was ended by signal N".
std::string describe_end(int status);

}  // namespace quibor::pack
