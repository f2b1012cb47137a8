// The message printer: one message on standard error, unbuffered.
#pragma once

#include <initializer_list>
#include <string_view>

#include "host/io_error.h"

namespace quibor::host {

// Writes the pieces in order on descriptor 2, each completed before the next.
// A closed standard error (EBADF) swallows the rest silently; any other write
// failure is a fatal failure ("failed printing to stderr: ...").
void print_message(std::initializer_list<std::string_view> pieces);

// Writes every byte to `fd`, continuing partial writes and repeating after
// EINTR; EBADF counts as complete; a write of nothing is "failed to write whole buffer".
[[nodiscard]] IoResult<void> write_all_to_descriptor(int fd, std::string_view bytes);

}  // namespace quibor::host
