#include "builder/cleanup/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "format/failure.h"

namespace quibor::pack {
namespace {

// Every signal that ends a process by default and comes from outside it: a
// user, a terminal, a timer, a resource limit, a closed pipe; the real-time
// signals too (for_each_end_signal). Faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS) and SIGABRT keep their default, core and all:
// they mean a bug in the build, not a request to stop it.
constexpr int end_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1,   SIGUSR2, SIGALRM, SIGPIPE,
    SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

template <typename Each>
void for_each_end_signal(Each each) {
    for (int signo : end_signals) each(signo);
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) each(signo);
}

struct Slot {
    volatile sig_atomic_t used = 0;
    Leftover kind = Leftover::file;
    char path[4096 + 1] = {};
};
Slot slots[4];
volatile pid_t running_child = 0;
volatile sig_atomic_t written = 0;

sigset_t end_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_end_signal([&](int signo) { sigaddset(&set, signo); });
    return set;
}

void write_text(const char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(2, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Removes `name` in the folder `parent` with everything below it; whether it
// is gone.
bool remove_at(int parent, const char* name, int depth) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    if (depth > 64) return false;
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A folder its maker left without read or search permission (mode
        // 000) can't be opened to be emptied until its owner grants them.
        // Only a folder, never what a link leads to.
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ::fchmodat(parent, name, 0700, 0) == 0)
            fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    (void)::fchmod(fd, 0700);  // a folder its maker left read-only can still be emptied
    // Entries vanish while the folder is read, so read it again from the start
    // until a pass removes nothing more.
    for (bool removed = true; removed;) {
        removed = false;
        if (::lseek(fd, 0, SEEK_SET) != 0) break;
        alignas(linux_dirent64) char buffer[2048];
        for (;;) {
            long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                auto* entry = reinterpret_cast<linux_dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                if (remove_at(fd, entry->d_name, depth + 1)) removed = true;
            }
        }
    }
    ::close(fd);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Stops the compiler with `signo` and removes every registered path;
// async-signal-safe.
void end_build(int signo) {
    if (pid_t child = running_child; child > 0) {
        (void)::kill(child, signo);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (Slot& slot : slots) {
        if (!slot.used) continue;
        if (slot.kind == Leftover::folder) remove_tree(slot.path);
        else (void)::unlink(slot.path);
    }
}

const char* outcome() { return written ? " after the package was written\n" : "; no package was written\n"; }

void on_end_signal(int signo) {
    int saved_errno = errno;
    end_build(signo);
    char number[4] = {static_cast<char>('0' + signo / 10 % 10), static_cast<char>('0' + signo % 10), '\0', '\0'};
    write_text("quibor-pack: ended by signal ");
    write_text(signo >= 10 ? number : number + 1);
    write_text(outcome());
    errno = saved_errno;
    ::_exit(128 + signo);
}

// An exception that nothing caught, in any thread or where none may pass
// (a noexcept function): the build ends as after a signal. Running out of
// memory is a failure like any other; anything else is a bug, and aborts.
[[noreturn]] void on_terminate() {
    sigset_t set = end_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    bool memory = false;
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            memory = true;
        } catch (...) {
        }
    }
    end_build(SIGTERM);
    write_text(memory ? "quibor-pack: out of memory" : "quibor-pack: an exception that nothing caught");
    write_text(outcome());
    if (memory) ::_exit(failure_status);
    std::abort();
}

}  // namespace

void handle_end_signals() {
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    action.sa_mask = end_signal_set();
    for_each_end_signal([&](int signo) {
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (::sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
        (void)::sigaction(signo, &action, nullptr);
    });
    std::set_terminate(on_terminate);
}

void note_package_written() { written = 1; }

bool package_written() { return written != 0; }

EndSignalsBlocked::EndSignalsBlocked() {
    sigset_t set = end_signal_set();
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
}

EndSignalsBlocked::~EndSignalsBlocked() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

void register_leftover(const std::string& path, Leftover kind) {
    EndSignalsBlocked blocked;
    if (path.size() >= sizeof slots[0].path) return;
    for (Slot& slot : slots) {
        if (slot.used) continue;
        slot.kind = kind;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.used = 1;
        return;
    }
}

void unregister_leftover(const std::string& path) {
    EndSignalsBlocked blocked;
    for (Slot& slot : slots)
        if (slot.used && path == slot.path) slot.used = 0;
}

void register_child(pid_t pid) { running_child = pid; }

void remove_tree(const char* path) { (void)remove_at(AT_FDCWD, path, 0); }

}  // namespace quibor::pack
