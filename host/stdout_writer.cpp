// The standard-output writer. Lines go out as soon as they are complete; the
// bytes after the last line feed wait in a 1,024-byte buffer. Large chunks are
// never copied: they go from the caller's memory to descriptor 1.
#include "host/stdout_writer.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <expected>

namespace quibor::host {

namespace {

constexpr int kStdout = 1;

// Set once the process-wide writer exists, so that the exit processing can ask
// for it without creating it.
std::atomic<StdoutWriter*> g_existing{nullptr};

// The position of the last line feed, or npos. memrchr rather than
// string_view::rfind, which compares byte by byte: the payload dump offers
// 4,096 bytes at a time, and a chunk without a line feed is searched whole.
std::size_t last_line_feed(std::string_view bytes) {
    if (bytes.empty()) return std::string_view::npos;
    const void* found = ::memrchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace

StdoutWriter::StdoutWriter(SystemWrite system_write)
    : system_write_(system_write != nullptr ? system_write : &::write) {}

void StdoutWriter::append(std::string_view bytes) {
    // Callers have made sure the bytes fit.
    std::memcpy(buffer_ + length_, bytes.data(), bytes.size());
    length_ += bytes.size();
}

IoResult<std::size_t> StdoutWriter::write_once(std::string_view bytes) {
    const ssize_t written = system_write_(kStdout, bytes.data(), bytes.size());
    if (written < 0) {
        const int code = errno;
        // A closed descriptor 1 swallows everything: the output goes nowhere.
        if (code == EBADF) return bytes.size();
        return std::unexpected(IoError::os(code));
    }
    return std::min(static_cast<std::size_t>(written), bytes.size());
}

IoResult<void> StdoutWriter::write_whole(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = system_write_(kStdout, bytes.data(), bytes.size());
        if (written < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == EBADF) return {};
            return std::unexpected(IoError::os(code));
        }
        if (written == 0) return std::unexpected(kWriteZeroWholeBuffer);
        bytes.remove_prefix(std::min(static_cast<std::size_t>(written), bytes.size()));
    }
    return {};
}

IoResult<void> StdoutWriter::flush_buffer() {
    std::size_t written = 0;
    IoResult<void> result;
    while (written < length_) {
        const std::size_t remaining = length_ - written;
        const ssize_t count = system_write_(kStdout, buffer_ + written, remaining);
        if (count < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == EBADF) {
                written = length_;
                break;
            }
            result = std::unexpected(IoError::os(code));
            break;
        }
        if (count == 0) {
            result = std::unexpected(kWriteZeroBuffered);
            break;
        }
        written += std::min(static_cast<std::size_t>(count), remaining);
    }
    // What could not be written stays, in order, for the next flush.
    std::memmove(buffer_, buffer_ + written, length_ - written);
    length_ -= written;
    return result;
}

IoResult<void> StdoutWriter::flush_completed_line() {
    if (ends_with_line_feed()) return flush_buffer();
    return {};
}

IoResult<std::size_t> StdoutWriter::buffered_write(std::string_view bytes) {
    if (bytes.size() < free_room()) {
        append(bytes);
        return bytes.size();
    }
    // With exactly the free room left the bytes still fit: no flush.
    if (bytes.size() > free_room()) {
        if (auto flushed = flush_buffer(); !flushed) return std::unexpected(flushed.error());
    }
    if (bytes.size() < capacity()) {
        append(bytes);
        return bytes.size();
    }
    // Without a buffer there is nothing to do for no bytes; don't ask the system.
    if (bytes.empty()) return 0;
    return write_once(bytes);
}

IoResult<void> StdoutWriter::buffered_write_all(std::string_view bytes) {
    if (bytes.size() < free_room()) {
        append(bytes);
        return {};
    }
    if (bytes.size() > free_room()) {
        if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    if (bytes.size() < capacity()) {
        append(bytes);
        return {};
    }
    return write_whole(bytes);
}

IoResult<std::size_t> StdoutWriter::write(std::string_view bytes) {
    std::lock_guard guard(lock_);

    const std::size_t line_feed = last_line_feed(bytes);
    if (line_feed == std::string_view::npos) {
        if (auto flushed = flush_completed_line(); !flushed) return std::unexpected(flushed.error());
        return buffered_write(bytes);
    }

    const std::size_t lines = line_feed + 1;
    if (auto flushed = flush_buffer(); !flushed) return std::unexpected(flushed.error());

    // One attempt only: the caller learns how much was taken and offers the rest again.
    const auto attempt = write_once(bytes.substr(0, lines));
    if (!attempt) return std::unexpected(attempt.error());
    const std::size_t written = *attempt;
    if (written == 0) return 0;

    if (written == lines) {
        const std::string_view rest = bytes.substr(lines);
        // A rest that would fill the buffer is better written by the caller's next call.
        if (rest.size() >= capacity()) return lines;
        append(rest);
        return bytes.size();
    }

    // The buffer is empty here, so up to a whole buffer's worth fits.
    if (lines - written <= capacity()) {
        append(bytes.substr(written, lines - written));
        return lines;
    }
    std::string_view taken = bytes.substr(written, capacity());
    if (const std::size_t last = last_line_feed(taken); last != std::string_view::npos) {
        taken = taken.substr(0, last + 1);
    }
    append(taken);
    return written + taken.size();
}

IoResult<void> StdoutWriter::flush() {
    std::lock_guard guard(lock_);
    return flush_buffer();
}

IoResult<void> StdoutWriter::write_all(std::string_view bytes) {
    std::lock_guard guard(lock_);

    const std::size_t line_feed = last_line_feed(bytes);
    if (line_feed == std::string_view::npos) {
        if (auto flushed = flush_completed_line(); !flushed) return flushed;
        return buffered_write_all(bytes);
    }

    const std::string_view lines = bytes.substr(0, line_feed + 1);
    if (length_ == 0) {
        if (auto written = write_whole(lines); !written) return written;
    } else {
        if (auto added = buffered_write_all(lines); !added) return added;
        if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    return buffered_write_all(bytes.substr(lines.size()));
}

void StdoutWriter::final_flush() {
    // A lock held by another thread that never gives it back must not block the exit.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    (void)flush_buffer();  // the exit goes ahead whatever happened to the output
    length_ = 0;
    unbuffered_ = true;
}

StdoutWriter& stdout_writer() {
    // Never destroyed: the exit processing and late writers may still use it.
    static StdoutWriter* const writer = [] {
        auto* created = new StdoutWriter();
        g_existing.store(created, std::memory_order_release);
        return created;
    }();
    return *writer;
}

StdoutWriter* existing_stdout_writer() { return g_existing.load(std::memory_order_acquire); }

}  // namespace quibor::host
