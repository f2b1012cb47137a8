// Start-up and exit: what runs before and after the runner's own logic.
#pragma once

#include <span>

namespace quibor::host {

// The program's main: repairs descriptors 0 to 2, ignores SIGPIPE, records the
// argument vector, calls `entry`, then runs the exit processing. Returns the
// status for main to return (0, or 101 after a fatal failure).
int start_up(int argc, char** argv, void (*entry)());

// Reopens closed descriptors 0, 1 and 2 on /dev/null (aborts if that fails).
void repair_standard_descriptors();

// The argument vector recorded by start_up.
std::span<char* const> recorded_arguments();
// Replaces the recorded argument vector (start_up and tests).
void record_arguments(int argc, char** argv);

// The exit processing: the final flush of the standard-output writer, at most once.
void run_exit_processing();

// Ends the process with `status` after the exit processing.
[[noreturn]] void exit_process(int status);

}  // namespace quibor::host
