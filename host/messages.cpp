/*
 * Writes messages to descriptor 2 through a loop that deals with partial and interrupted writes.
 * One lock is held for all the pieces of a message, so messages printed from several threads don't
 * mix; write_all_to_descriptor itself takes no lock.
 */
#include "host/messages.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "host/fatal.h"

namespace quibor::host {
namespace {
std::recursive_mutex stderr_lock;
}

IoResult<void> write_all_to_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = bytes.size() < SSIZE_MAX ? bytes.size() : SSIZE_MAX;
        const ssize_t written = ::write(fd, bytes.data(), length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EBADF) {
                return {};  // a closed descriptor swallows the output
            }
            return std::unexpected(IoError::os(errno));
        }
        // Without this exit, a write that takes nothing would repeat forever.
        if (written == 0) {
            return std::unexpected(kWriteZeroWholeBuffer);
        }
        // After 4 of 10 bytes are taken, the next pass offers the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void print_message(std::initializer_list<std::string_view> pieces) {
    std::optional<IoError> failure;
    {
        std::lock_guard lock(stderr_lock);
        for (std::string_view piece : pieces) {
            if (piece.empty()) {
                continue;
            }
            if (auto written = write_all_to_descriptor(2, piece); !written) {
                // Only remembered here: fatal_failure is called after the block ends, with the
                // lock already released.
                failure = written.error();
                break;
            }
        }
    }
    if (failure) {
        fatal_failure(Location::here(), "failed printing to stderr: " + plain_text(*failure));
    }
}

}  // namespace quibor::host
