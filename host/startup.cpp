/*
 * Frames the program's run: start_up prepares the process, calls the entry function and finishes
 * with the exit processing, which exit_process also performs before ending the process early.
 * Descriptors are repaired first, so that a file opened later can't land on 0, 1 or 2 and receive
 * standard output or messages.
 */
#include "host/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/fatal.h"
#include "host/stdout_writer.h"

namespace quibor::host {
namespace {

int recorded_count = 0;
char** recorded_vector = nullptr;
bool exit_processing_done = false;

// The lowest free descriptor is the closed one, because 0, 1 and 2 are
// repaired in ascending order. Left without close-on-exec: these are the
// standard streams that the upgrade shell inherits.
void attach_to_null() {
    if (::open("/dev/null", O_RDWR) == -1) {
        std::abort();
    }
}

// With the signal ignored, writing to a pipe without a reader fails with EPIPE, which the writers
// can report, instead of killing the process.
void ignore_sigpipe() {
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        static constexpr char kText[] = "fatal error: start-up could not ignore SIGPIPE\n";
        (void)!::write(2, kText, sizeof kText - 1);
        std::abort();
    }
}

}  // namespace

void repair_standard_descriptors() {
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    for (;;) {
        // No events are requested and the timeout is 0, so this returns at once; POLLNVAL is
        // reported regardless. With 0 and 2 closed, the first open takes 0 and the second takes 2.
        if (::poll(fds, 3, 0) != -1) {
            for (const pollfd& entry : fds) {
                if (entry.revents & POLLNVAL) {
                    attach_to_null();
                }
            }
            return;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EINVAL:
            case EAGAIN:
            case ENOMEM:
                // When poll can't do the check, each descriptor is probed by itself, again in
                // ascending order.
                for (int fd = 0; fd <= 2; ++fd) {
                    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
                        attach_to_null();
                    }
                }
                return;
            default:
                std::abort();
        }
    }
}

void record_arguments(int argc, char** argv) {
    // A negative count would become a huge size in the cast in recorded_arguments.
    recorded_count = argc < 0 ? 0 : argc;
    // Only the pointer is kept, so the vector must outlive every span handed out.
    recorded_vector = argv;
}

std::span<char* const> recorded_arguments() {
    if (recorded_vector == nullptr) {
        return {};
    }
    return {recorded_vector, static_cast<std::size_t>(recorded_count)};
}

void run_exit_processing() {
    if (exit_processing_done) {
        return;
    }
    // Set before the flush, so a call made during it returns at once.
    exit_processing_done = true;
    if (StdoutWriter* writer = existing_stdout_writer()) {
        writer->final_flush();
    }
}

void exit_process(int status) {
    run_exit_processing();
    std::exit(status);
}

int start_up(int argc, char** argv, void (*entry)()) {
    repair_standard_descriptors();
    ignore_sigpipe();
    record_arguments(argc, argv);
    int status = 0;
    try {
        entry();
    } catch (const FatalAbandon&) {
        // A fatal failure that unwinds to here still goes through the exit processing below.
        status = kFatalStatus;
    }
    run_exit_processing();
    return status;
}

}  // namespace quibor::host
