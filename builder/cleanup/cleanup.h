// What a build leaves behind when it is ended early: the temporary folder
// (which holds the payload and the script key), the output's temporary file
// and a running compiler. Every signal that ends a process by default and
// comes from outside it (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
// SIGXFSZ, the real-time signals, ...; not the faults of a bug, SIGABRT or
// SIGKILL) ends the build through a handler that stops the compiler, removes
// every registered path and exits with 128 + the signal number, so an
// interrupted build leaves no output. An exception that nothing catches ends
// it the same way: out of memory with status 1, anything else by abort().
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace quibor::pack {

// Installs the handler for the signals and for uncaught exceptions. Once
// per process, from main.
void handle_end_signals();

// Tells the handlers that the package is in place, so that what ends the
// process afterwards (a closed pipe on standard output, say) says so
// instead of claiming that nothing was written.
void note_package_written();
bool package_written();

// Registered paths are removed by the handler (folders with everything in
// them); registering and unregistering keep the signals blocked, so a
// path is never half-registered. At most a few paths at a time.
enum class Leftover { folder, file };
void register_leftover(const std::string& path, Leftover kind);
void unregister_leftover(const std::string& path);
void register_child(pid_t pid);  // 0 when the child has been waited for

// Removes a folder and everything below it without following symbolic links;
// async-signal-safe. Best effort: what cannot be removed stays.
void remove_tree(const char* path);

// Blocks the signals of the handler for the scope, so that a step (a
// child's start and its registration) is not cut in two.
class EndSignalsBlocked {
public:
    EndSignalsBlocked();
    ~EndSignalsBlocked();
    EndSignalsBlocked(const EndSignalsBlocked&) = delete;
    EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;
    // The signal mask from before, for a child started inside the scope.
    const sigset_t& previous() const { return saved_; }

private:
    sigset_t saved_;
};

}  // namespace quibor::pack
