/*
 * Reports an unrecoverable failure on descriptor 2, then throws so that the stack unwinds. Both
 * entry points end in one reporting routine, which adds either a stack trace or a hint. Two flags
 * shared between calls detect a failure raised during a report and limit the hint to one printing.
 */
#include "host/fatal.h"

#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "host/messages.h"

namespace quibor::host {
namespace {

bool in_report = false;
bool hint_printed = false;

// A stack trace is offered through this variable instead of the hint line.
constexpr const char* kBacktraceVariable = "QUIBOR_BACKTRACE";

std::string location_text(Location where) {
    return std::string(where.file) + ":" + std::to_string(where.line) + ":" +
           std::to_string(where.column);
}

void write_ignoring_errors(std::string_view text) {
    (void)write_all_to_descriptor(2, text);  // a diagnostic that can't be written is dropped
}

// Unset, empty and exactly "0" mean no; any other value, even "00" or "false", means yes.
bool backtrace_requested() {
    const char* value = std::getenv(kBacktraceVariable);
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

void write_backtrace() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    write_ignoring_errors("stack backtrace:\n");
    ::backtrace_symbols_fd(frames, count, 2);
}

}  // namespace

void fatal_failure(Location where, std::string_view description) {
    if (in_report) {
        write_ignoring_errors("thread 'main' failed at " + location_text(where) + " while reporting a failure: " +
                              std::string(description) + "\n");
        // Ends the process without unwinding, so a failure inside the report can't recurse.
        std::abort();
    }
    in_report = true;
    write_ignoring_errors("\nthread 'main' failed at " + location_text(where) + ":\n" +
                          std::string(description) + "\n");
    if (backtrace_requested()) {
        write_backtrace();
    } else if (!hint_printed) {
        hint_printed = true;
        write_ignoring_errors(std::string("note: run with `") + kBacktraceVariable +
                              "=1` set in the environment to print a stack trace\n");
    }
    // Cleared before the throw, so that a failure after this one is caught gets a full report
    // instead of the abort above.
    in_report = false;
    throw FatalAbandon{};
}

void fatal_io_failure(Location where, const IoError& error) {
    fatal_failure(where, std::string(kRequiredOperationFailed) + ": " + structured_text(error));
}

}  // namespace quibor::host
