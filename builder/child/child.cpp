/*
 * Starts a program with posix_spawnp and later collects its wait status. start_child builds the
 * argument and environment arrays, then spawns and records the process ID with the end signals
 * blocked; wait_child reaps the child and clears that record. The record holds a single ID, so
 * wait for one child before starting the next.
 */
#include "builder/child/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "builder/cleanup/cleanup.h"

extern char** environ;

namespace quibor::pack {
namespace {

void set_stream(posix_spawn_file_actions_t& actions, int stream, int source) {
    if (source == null_stream) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    else if (source != keep_stream) posix_spawn_file_actions_adddup2(&actions, source, stream);
}

}  // namespace

std::expected<pid_t, int> start_child(const ChildStart& start) {
    std::vector<std::string> args = start.argv;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string variable = start.variable;
    const std::string::size_type name_end = variable.find('=');
    std::vector<char*> envp;
    // Compares through the '=': "CC=x" compares 3 characters, so it replaces "CC=gcc" but keeps
    // "CCACHE=1".
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (variable.empty() || std::strncmp(*entry, variable.c_str(), name_end + 1) != 0) envp.push_back(*entry);
    if (!variable.empty()) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child applies these in order, so err = 1 follows wherever out was just sent.
    set_stream(actions, 0, start.in);
    set_stream(actions, 1, start.out);
    set_stream(actions, 2, start.err);
    pid_t pid = 0;
    int error = 0;
    {
        // Registered before a signal can look for it.
        EndSignalsBlocked blocked;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Without this the child would inherit the blocked end signals and ignore a later SIGTERM.
        posix_spawnattr_setsigmask(&attributes, &blocked.previous());
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        error = ::posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
        if (error == 0) register_child(pid);
        posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(error);
    return pid;
}

std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    int error = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    // Cleared after a failed wait too, or the handler could signal a reused process ID.
    register_child(0);
    if (error != 0) return std::unexpected(error);
    return status;
}

std::string describe_end(int status) {
    // waitpid without WUNTRACED reports only ended children, so anything that did not exit was
    // killed by a signal.
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "was ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace quibor::pack
