// Starting a program as a child process and waiting for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/io_error.h"

namespace quibor::host {

class Command {
public:
    explicit Command(std::string_view program);
    void append_argument(std::string_view argument);

    const std::vector<std::string>& arguments() const { return arguments_; }
    bool has_nul() const { return has_nul_; }
    // NUL-terminated argument array, null entry last.
    char* const* argv() const { return const_cast<char* const*>(pointers_.data()); }

private:
    void add(std::string_view bytes);
    std::vector<std::string> arguments_;  // argument 0 is the program
    std::vector<std::string> system_strings_;
    std::vector<const char*> pointers_;
    bool has_nul_ = false;
};

struct Child {
    pid_t pid = -1;
    std::optional<int> cached_status;
};

// Starts the command with the process's environment, streams and directory,
// SIGPIPE reset to its default action in the child; a program without "/" is
// searched in PATH. An ignored SIGCHLD is first reset to its default action in
// this process, so that the child can be waited for (and the child inherits
// the default too). A program that can't be run is the exec's error, and no
// child is left.
[[nodiscard]] IoResult<Child> start(const Command& command);

// The raw wait status; waitpid is repeated after EINTR and the status cached.
[[nodiscard]] IoResult<int> wait(Child& child);

}  // namespace quibor::host
