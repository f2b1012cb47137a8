// The standard-output writer: the one line-oriented writer of descriptor 1,
// with a 1,024-byte buffer. Bytes that are not buffered are written straight
// from the caller's memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

#include "host/io_error.h"

namespace quibor::host {

// The system write the writer uses; tests substitute their own.
using SystemWrite = ssize_t (*)(int fd, const void* data, size_t length);

class StdoutWriter {
public:
    static constexpr std::size_t kCapacity = 1024;

    explicit StdoutWriter(SystemWrite system_write = nullptr);
    StdoutWriter(const StdoutWriter&) = delete;
    StdoutWriter& operator=(const StdoutWriter&) = delete;

    // Accepts 0..bytes.size() bytes; accepted bytes are on descriptor 1 or buffered.
    [[nodiscard]] IoResult<std::size_t> write(std::string_view bytes);
    // Writes the whole buffer out.
    [[nodiscard]] IoResult<void> flush();
    // Writes or buffers every byte.
    [[nodiscard]] IoResult<void> write_all(std::string_view bytes);
    // Used once by the exit processing: flush, ignore the outcome, stop buffering.
    void final_flush();

    // For tests: the bytes currently waiting in the buffer.
    std::string_view buffered() const { return {buffer_, length_}; }

private:
    // 1,024 while buffering; 0 once the final flush has taken the buffer away.
    std::size_t capacity() const { return unbuffered_ ? 0 : kCapacity; }
    std::size_t free_room() const { return capacity() - length_; }
    bool ends_with_line_feed() const { return length_ > 0 && buffer_[length_ - 1] == '\n'; }
    void append(std::string_view bytes);

    // One system write on descriptor 1; EBADF counts as all bytes written.
    IoResult<std::size_t> write_once(std::string_view bytes);
    // System writes until every byte is out; EINTR is repeated.
    IoResult<void> write_whole(std::string_view bytes);
    IoResult<void> flush_buffer();
    IoResult<void> flush_completed_line();
    // Buffer the bytes, or hand a large chunk to one system write / write_whole.
    IoResult<std::size_t> buffered_write(std::string_view bytes);
    IoResult<void> buffered_write_all(std::string_view bytes);

    SystemWrite system_write_;
    std::recursive_mutex lock_;
    char buffer_[kCapacity];
    std::size_t length_ = 0;
    bool unbuffered_ = false;
};

// obtain: the process-wide writer, created on first use.
StdoutWriter& stdout_writer();
// Whether stdout_writer() has ever been called (the exit processing flushes only then).
StdoutWriter* existing_stdout_writer();

}  // namespace quibor::host
