/*
 * Gives the tests scratch folders, whole-file reading and writing, and a way to run a program and
 * collect what it prints. run_process starts the child with posix_spawn, then serves stdin, stdout
 * and stderr from a single poll loop, and reaps the child only when the pipes are done. Failures
 * to set up or start a program throw, while a program that fails is reported through RunResult.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quibor::testing {

namespace {
// Files and folders of the tests are made as a release engineer puts a package
// on a gateway, writable by nobody but their owner: the sample script refuses
// a package file that others could replace, whatever umask the tests start with.
const bool kUmaskSet = [] {
    ::umask(022);
    return true;
}();
}  // namespace

TempDir::TempDir() {
    (void)kUmaskSet;
    static std::atomic<unsigned> counter{0};
    const fs::path base = fs::path(QUIBOR_BUILD_DIR) / "test-work";
    fs::create_directories(base);
    std::random_device random;
    for (;;) {
        fs::path candidate = base / ("t" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                     std::to_string(random() % 100000));
        std::error_code error;
        // create_directory returns false without an error when the folder already exists, for
        // instance left by an earlier process with the same pid. The loop then tries another name,
        // so an existing folder is never taken over.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        if (error) {
            throw std::runtime_error("cannot create " + candidate.string() + ": " + error.message());
        }
    }
}

// Cleanup reports errors through error_code and ignores them, so a folder that can't be removed
// stays behind and doesn't end the test run with an exception.
TempDir::~TempDir() {
    std::error_code error;
    // Tests make some folders read-only; open them up again so that they can go.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // is_directory follows links, so without the symlink test the permissions of a folder
        // outside this tree could be changed.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            // This happens while the iterator stands on the folder, before increment opens it, so
            // a folder that was unreadable can still be entered.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    // The walk covers only what lies below path_, so the top folder needs its own call before its
    // entries can be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    // For an empty file this sets failbit on content, as nothing was inserted, but str() still
    // returns an empty string.
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::string_view contents, fs::perms mode) {
    {
        // The inner scope closes the stream, and so flushes it, before the mode is changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    // Setting the mode explicitly makes it exact, whatever the umask or the mode of a file that
    // was there before.
    fs::permissions(path, mode);
}

std::string RunResult::describe() const {
    std::ostringstream text;
    if (exited) {
        text << "exit status " << exit_code;
    } else {
        text << "signal " << signal;
    }
    // Long output is cut to keep messages readable, but the stdout byte count is that of the full
    // capture.
    text << "\n--- stdout (" << out.size() << " bytes) ---\n" << out.substr(0, 2000)
         << "\n--- stderr ---\n" << err.substr(0, 4000);
    return text.str();
}

std::map<std::string, std::string> base_environment() {
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"LANG", "C"}};
}

// Blocks until both output pipes reach end of file and the child has ended. There is no timeout,
// and a background process that inherited an output pipe keeps the call waiting even after the
// child is gone.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 stay
    // open. Otherwise the child would hold the write end of its own stdin and never see end of
    // file there.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_data) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.stdout_file) {
        // The stdout pipe exists in this case too, but the child has no copy of it, so it reads as
        // ended at once and result.out stays empty.
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    const std::map<std::string, std::string> env = options.env.empty() ? base_environment() : options.env;
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    // These arrays point into env_strings and argv_copy, which must be complete before the
    // pointers are taken and stay unchanged until the spawn.
    std::vector<char*> envp, args;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& entry : argv_copy) args.push_back(entry.data());
    args.push_back(nullptr);

    // The child's PATH decides where argv[0] is found.
    std::string path_value = "/usr/bin:/bin";
    if (auto it = env.find("PATH"); it != env.end()) path_value = it->second;
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos) {
        // posix_spawn doesn't search PATH itself. Empty entries are skipped, and the two standard
        // folders serve as a fallback. Only program gets the full path; the child still sees
        // argv[0] as given.
        std::istringstream dirs(path_value + ":/usr/bin:/bin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
                program = dir + "/" + program;
                break;
            }
        }
    }

    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
    // The parent must also drop the child's pipe ends: while it held a write end itself, the reads
    // below would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(in_pipe[0]);
    if (error != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }

    RunResult result;
    std::string input = options.stdin_data.value_or("");
    std::size_t input_done = 0;
    // With no input, closing the pipe at once gives the child an immediate end of file. Otherwise
    // the pipe is made non-blocking, so that a large write can't stall the parent while the child
    // waits for its output to be read.
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    int open_outputs = 2;
    while (open_outputs > 0 || in_pipe[1] >= 0) {
        // A finished pipe is marked -1, which poll ignores, so the three slots keep their places.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive with data still buffered, so the pipe is read until read returns
            // 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[65536];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    ::close(fds[i].fd);
                    (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                    --open_outputs;
                }
            }
        }
        if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(in_pipe[1], input.data() + input_done, input.size() - input_done);
            if (put > 0) input_done += static_cast<std::size_t>(put);
            // A partial write continues in the next round. When the child has closed its stdin and
            // SIGPIPE is ignored, as sandbox.cpp arranges, the write fails and the remaining input
            // is dropped without failing the run.
            if (put < 0 || input_done == input.size()) {
                ::close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // exited stays false and exit_code stays -1 here, so callers must check exited before
        // trusting the code.
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace quibor::testing
