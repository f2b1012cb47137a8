// Fatal failures: an unrecoverable failure is reported on standard error and
// abandons everything under way up to the start-up, which ends with status 101.
#pragma once

#include <source_location>
#include <string_view>

#include "host/io_error.h"

namespace quibor::host {

inline constexpr int kFatalStatus = 101;

struct Location {
    std::string_view file;
    unsigned line;
    unsigned column;

    static constexpr Location here(std::source_location at = std::source_location::current()) {
        return Location{at.file_name(), at.line(), at.column()};
    }
};

// Opens the description of a site whose required operation returned an error.
inline constexpr std::string_view kRequiredOperationFailed =
    "an operation that was required to succeed returned an error";

// Thrown by fatal_failure after the diagnostic has been written; caught only by
// the start-up. Unwinding releases what each object holds, and nothing else runs.
struct FatalAbandon {};

// Writes the diagnostic (line feed, header line, description, hint once) and abandons.
[[noreturn]] void fatal_failure(Location where, std::string_view description);

// The fatal failure of a site whose required operation returned `error`.
[[noreturn]] void fatal_io_failure(Location where, const IoError& error);

}  // namespace quibor::host
