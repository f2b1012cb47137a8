#include "host/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace quibor::host {
namespace {

constexpr std::string_view kNulPlaceholder = "<string-with-nul>";
// Where execvp looks when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// Owns a descriptor and closes it on every path; a failing close is ignored.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void adopt(int fd) { fd_ = fd; }
    void reset() {
        if (fd_ >= 0) {
            (void)::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// The files to try, in order: the program itself when it names a path, or
// each folder of PATH with the name, as execvp searches. Made before the
// fork, so that the child only has to call execve.
std::vector<std::string> candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? std::string_view(path) : kDefaultSearchPath;
    std::vector<std::string> files;
    for (;;) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // An empty entry is the working directory.
        files.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) {
            return files;
        }
        folders.remove_prefix(colon + 1);
    }
}

// After a failed exec, whether the search goes on with the next folder: it
// does for a file that isn't there or may not be run there, as in execvp.
bool try_next(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ESTALE || error == ENODEV ||
           error == ETIMEDOUT;
}

// In the child, between the fork and the exec: the parent's signal handlers
// must not run here, and SIGPIPE, which the package ignores, starts at its
// default action. Every signal is still blocked from before the fork.
void prepare_child_signals(const sigset_t& mask) {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) {
            continue;  // one that glibc keeps for itself
        }
        if (signal == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            sigemptyset(&defaults.sa_mask);
            (void)::sigaction(signal, &defaults, nullptr);
        }
    }
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// The child's part: exec the first candidate that runs, or write why none did
// to `channel` and end. Returns never.
[[noreturn]] void exec_in_child(const std::vector<std::string>& files, char* const* argv, int channel) {
    int error = ENOENT;
    bool denied = false;
    for (const std::string& file : files) {
        ::execve(file.c_str(), argv, environ);
        error = errno;
        denied = denied || error == EACCES;
        if (!try_next(error)) {
            break;
        }
    }
    if (denied && try_next(error)) {
        error = EACCES;
    }
    while (::write(channel, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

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

// The child reports a failed exec over a close-on-exec pipe, which a
// successful exec closes unwritten. Reading the error from the pipe rather
// than from memory shared with the child (as posix_spawn does where it can)
// makes a missing shell a start failure everywhere: glibc before 2.24 and
// qemu-user, which runs a vfork as a fork, only see such a child exit with 127.
IoResult<Child> start(const Command& command) {
    if (command.has_nul()) {
        return std::unexpected(kNulInCommand);
    }
    if (auto restored = restore_default_sigchld(); !restored) {
        return std::unexpected(restored.error());
    }
    const std::vector<std::string> files = candidates(command.argv()[0]);

    // pipe2 is too new for the oldest glibc: the flag is set right after.
    int ends[2];
    if (::pipe(ends) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    Descriptor reader, writer;
    reader.adopt(ends[0]);
    writer.adopt(ends[1]);
    if (::fcntl(reader.get(), F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(writer.get(), F_SETFD, FD_CLOEXEC) != 0) {
        return std::unexpected(IoError::os(errno));
    }

    // Blocked until the child has put its handlers to the default action.
    sigset_t all, mask;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, &mask) != 0) {
        return std::unexpected(IoError::os(errno));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        prepare_child_signals(mask);
        exec_in_child(files, command.argv(), writer.get());
    }
    const int fork_error = errno;
    (void)::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) {
        return std::unexpected(IoError::os(fork_error));
    }

    writer.reset();
    int error = 0;
    ssize_t got;
    while ((got = ::read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) {
        return Child{pid, std::nullopt};  // the exec closed the pipe: the program runs
    }
    // Reaped here, so that no child is left behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::os(error));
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
