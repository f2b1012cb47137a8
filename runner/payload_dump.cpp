#include "runner/payload_dump.h"

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "host/messages.h"
#include "host/startup.h"
#include "host/stdout_writer.h"
#include "runner/items.h"

namespace quibor::runner {
namespace {

constexpr std::uint64_t kChunkLength = 4096;
constexpr std::uint64_t kFlushWindowMask = 0xF000;

// A pipe handed down non-blocking would make writes fail with EAGAIN as soon
// as a slow reader lets it fill up.
void make_stdout_blocking() {
    const int flags = ::fcntl(1, F_GETFL);
    if (flags < 0) {
        host::print_message({"Error, failed to get file-flags for stdout.\n"});
        return;
    }
    if (flags & O_NONBLOCK) {
        (void)::fcntl(1, F_SETFL, flags & ~O_NONBLOCK);
    }
}

[[noreturn]] void report_failed_write(std::uint64_t length, const host::IoError& error) {
    host::print_message(
        {"Error, failed to write data with length ", std::to_string(length), ": ", host::structured_text(error), "\n"});
    host::exit_process(1);
}

}  // namespace

void dump_payload() {
    host::StdoutWriter& writer = host::stdout_writer();
    make_stdout_blocking();

    const std::string_view payload = image::payload_item();
    const std::uint64_t length = payload.size();
    std::uint64_t total = 0;
    while (total < length) {
        const std::uint64_t chunk = std::min(kChunkLength, length - total);
        auto accepted = writer.write(payload.substr(total, chunk));
        if (!accepted) {
            report_failed_write(chunk, accepted.error());
        }
        if (*accepted == 0) {
            // Only a system write that wrote nothing gets here; offering the
            // same chunk again could go on for ever.
            report_failed_write(chunk, host::kWriteZeroWholeBuffer);
        }
        total += *accepted;
        if ((total & kFlushWindowMask) == 0) {
            (void)writer.flush();  // what is left stays buffered for the next call
        }
    }
    (void)writer.flush();  // the exit processing makes one more attempt
    host::exit_process(0);
}

}  // namespace quibor::runner
