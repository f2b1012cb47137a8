#include "host/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quibor::host {
namespace {

constexpr std::string_view kNulPlaceholder = "<string-with-nul>";

// Spawn attributes and file actions are destroyed on every path.
struct SpawnAttributes {
    posix_spawnattr_t value;
    bool ready = false;
    ~SpawnAttributes() {
        if (ready) {
            posix_spawnattr_destroy(&value);
        }
    }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    ~SpawnFileActions() {
        if (ready) {
            posix_spawn_file_actions_destroy(&value);
        }
    }
};

}  // namespace

Command::Command(std::string_view program) { add(program); }

void Command::append_argument(std::string_view argument) { add(argument); }

void Command::add(std::string_view bytes) {
    arguments_.emplace_back(bytes);
    if (bytes.find('\0') != std::string_view::npos) {
        has_nul_ = true;
        system_strings_.emplace_back(kNulPlaceholder);
    } else {
        system_strings_.emplace_back(bytes);
    }
    // The strings may have moved when the vector grew.
    pointers_.clear();
    for (const std::string& entry : system_strings_) {
        pointers_.push_back(entry.c_str());
    }
    pointers_.push_back(nullptr);
}

// An ignored SIGCHLD, inherited across exec, makes the kernel reap children
// itself: the wait would then fail with ECHILD although the child ran. The
// default action is restored for the waiting process and so for the child.
static IoResult<void> restore_default_sigchld() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    if (current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0) {
        return {};
    }
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    if (::sigaction(SIGCHLD, &defaults, nullptr) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    return {};
}

IoResult<Child> start(const Command& command) {
    if (command.has_nul()) {
        return std::unexpected(kNulInCommand);
    }
    if (auto restored = restore_default_sigchld(); !restored) {
        return std::unexpected(restored.error());
    }
    SpawnAttributes attributes;
    if (int error = posix_spawnattr_init(&attributes.value); error != 0) {
        return std::unexpected(IoError::os(error));
    }
    attributes.ready = true;
    SpawnFileActions actions;
    if (int error = posix_spawn_file_actions_init(&actions.value); error != 0) {
        return std::unexpected(IoError::os(error));
    }
    actions.ready = true;

    // The package ignores SIGPIPE for itself; the child starts with the default action.
    sigset_t defaults;
    if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGPIPE) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    if (int error = posix_spawnattr_setsigdefault(&attributes.value, &defaults); error != 0) {
        return std::unexpected(IoError::os(error));
    }
    if (int error = posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF); error != 0) {
        return std::unexpected(IoError::os(error));
    }

    pid_t pid = -1;
    const int error = posix_spawnp(&pid, command.argv()[0], &actions.value, &attributes.value,
                                   command.argv(), environ);
    if (error != 0) {
        return std::unexpected(IoError::os(error));
    }
    return Child{pid, std::nullopt};
}

IoResult<int> wait(Child& child) {
    if (child.cached_status) {
        return *child.cached_status;
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return std::unexpected(IoError::os(errno));
        }
    }
    child.cached_status = status;
    return status;
}

}  // namespace quibor::host
