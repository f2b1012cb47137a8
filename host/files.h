// Whole-file operations.
#pragma once

#include <string>
#include <string_view>

#include "host/io_error.h"

namespace quibor::host {

// The system string of a byte string, or the fixed-message NUL error.
[[nodiscard]] IoResult<std::string> system_string(std::string_view bytes);

// Opens `path` (created 0666 less umask, or truncated), writes `contents` whole, closes.
[[nodiscard]] IoResult<void> write_whole_file(std::string_view path, std::string_view contents);

// Writes `contents` to a new, exclusively created file beside `path` and renames
// it over `path`: a symbolic link or file already at `path` is replaced, never
// followed or written through, and a reader of the old file keeps its content.
// On failure the temporary file is removed.
[[nodiscard]] IoResult<void> replace_whole_file(std::string_view path, std::string_view contents);

// unlink(path), once.
[[nodiscard]] IoResult<void> remove_file(std::string_view path);

}  // namespace quibor::host
