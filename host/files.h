// Whole-file operations.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "host/io_error.h"

namespace quibor::host {

// What tells one file from another, whatever names it has.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The system string of a byte string, or the fixed-message NUL error.
[[nodiscard]] IoResult<std::string> system_string(std::string_view bytes);

// Opens `path` (created 0666 less umask, or truncated), writes `contents` whole, closes.
[[nodiscard]] IoResult<void> write_whole_file(std::string_view path, std::string_view contents);

// Writes `contents` to a new, exclusively created file beside `path` and renames
// it over `path`: a symbolic link or file already at `path` is replaced, never
// followed or written through, and a reader of the old file keeps its content.
// The new file is 0600 whatever the umask, so nobody but its owner can change
// it. On failure the temporary file is removed.
[[nodiscard]] IoResult<void> replace_whole_file(std::string_view path, std::string_view contents);

// Removes what replace_whole_file left beside `path` when it was killed between
// creating its temporary file and renaming it: entries named exactly as its
// temporary files are, that are regular files of this user with one link, and
// whose modification time is more than a minute off the clock. The first
// failure to read the folder is the result; entries that can't be removed are
// skipped.
[[nodiscard]] IoResult<void> remove_stale_temporaries(std::string_view path);

// True when `path` is already a regular file of this user, 0600, one link,
// holding exactly `contents`: what replace_whole_file would make of it.
bool holds_private_file(std::string_view path, std::string_view contents);

// Replaces the file at `path` so that a crash leaves the old content or the new
// one, never a mix: writes `contents` to `.NAME.new` beside it (created 0644 less
// the umask; a leftover of an interrupted replacement is removed first), syncs
// it, renames it over the file and syncs the folder. A symbolic link at `path`
// is followed, and the file it leads to is replaced beside it, only when no
// other user can change a folder on the way: every folder in which a name is
// looked up from / to the end of the last link must belong to root or this
// user (or, in a user namespace, to an owner not mapped into it, as root's
// folders do in a sandbox: nobody inside can act as it) and be writable by
// nobody else (kUntrustedLink otherwise). Nothing at
// the path is ever opened: anything there that is not a regular file (a FIFO,
// a device, a folder) is an error, and is left alone.
[[nodiscard]] IoResult<void> replace_file_durably(std::string_view path, std::string_view contents);

// unlink(path), once.
[[nodiscard]] IoResult<void> remove_file(std::string_view path);

// Removes the entry at `path` only if it is a regular file with the identity
// `file` (anything else is kOtherFile, and stays). The folder is opened once,
// and the entry is checked and unlinked through that descriptor: whoever can
// swap the folder for a link in between makes it remove nothing elsewhere.
[[nodiscard]] IoResult<void> remove_file_if_it_is(std::string_view path, FileIdentity file);

// Removes the regular file that the symbolic links at `path` lead to (the file
// at `path` itself when it is none), and keeps the links: the counterpart of
// replace_file_durably, whose next replacement then lands where the links
// lead. Links are followed, and anything that is not a regular file is left
// alone, by the same rules as there.
[[nodiscard]] IoResult<void> remove_linked_file(std::string_view path);

}  // namespace quibor::host
