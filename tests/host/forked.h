// Running a piece of test code in a forked child process, for everything that
// changes process-wide state (standard descriptors, signal dispositions, the
// environment, exit, abort, fatal failures) and must leave the test runner alone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/startup.h"

namespace quibor::host::forked {

struct Outcome {
    int status = 0;       // raw wait status of the child
    std::string out;      // what the child wrote on descriptor 1
    std::string err;      // ... on descriptor 2
    std::string report;   // ... through report()

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
    std::string describe() const {
        std::string text = WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
                           : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                 : "raw status " + std::to_string(status);
        return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err + "\n--- report ---\n" + report;
    }
};

// The child's channel to the parent that survives closing descriptors 0 to 2.
inline int report_descriptor = -1;

// Writes `text` to the parent's report (inside a child started by run()).
inline void report(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(report_descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) std::_Exit(120);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Forks; the child runs `work` with descriptors 1 and 2 on pipes and ends with
// _exit(work()). The parent collects the three outputs and the wait status.
inline Outcome run(const std::function<int()>& work) {
    int pipes[3][2];
    for (auto& pair : pipes) {
        if (::pipe2(pair, O_CLOEXEC) != 0) std::abort();
    }
    std::fflush(nullptr);  // or the child's exit() would write the runner's pending output again
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        if (::dup2(pipes[0][1], 1) != 1 || ::dup2(pipes[1][1], 2) != 2) std::_Exit(121);
        for (auto& pair : pipes) ::close(pair[0]);
        ::close(pipes[0][1]);
        ::close(pipes[1][1]);
        report_descriptor = pipes[2][1];  // keeps close-on-exec: no grandchild holds it
        std::_Exit(work());
    }
    Outcome outcome;
    std::string* sinks[3] = {&outcome.out, &outcome.err, &outcome.report};
    pollfd fds[3];
    for (int i = 0; i < 3; ++i) {
        ::close(pipes[i][1]);
        fds[i] = {pipes[i][0], POLLIN, 0};
    }
    for (int open = 3; open > 0;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    while (::waitpid(pid, &outcome.status, 0) < 0) {
        if (errno != EINTR) std::abort();
    }
    return outcome;
}

// The program's entry for start_up(), which takes a plain function.
inline std::function<void()> entry_body;
inline void entry_trampoline() { entry_body(); }

// Runs the start-up (inside a child) with `entry` as the program's entry and
// `arguments` as its argument vector; returns the start-up's status.
inline int start_up_with(std::function<void()> entry, std::vector<std::string> arguments = {"quibor"}) {
    entry_body = std::move(entry);
    static std::vector<std::string> storage;
    static std::vector<char*> vector;
    storage = std::move(arguments);
    vector.clear();
    for (std::string& argument : storage) vector.push_back(argument.data());
    vector.push_back(nullptr);
    return start_up(static_cast<int>(storage.size()), vector.data(), entry_trampoline);
}

}  // namespace quibor::host::forked
