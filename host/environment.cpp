/*
 * Gives access to the process's environment variables, its own executable through /proc/self/exe,
 * and its recorded command line. Failures take two routes: a variable that can't be set and an
 * argument that isn't UTF-8 go to fatal_failure, while the executable queries return their error
 * to the caller.
 */
#include "host/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/fatal.h"
#include "host/files.h"
#include "host/startup.h"
#include "host/text.h"

namespace quibor::host {

void set_variable(std::string_view name, std::string_view value) {
    IoError error;
    // Both strings are converted before the environment is touched, so one that can't be converted
    // leaves the old entry in place.
    auto name_string = system_string(name);
    auto value_string = system_string(value);
    if (!name_string) {
        error = name_string.error();
    } else if (!value_string) {
        error = value_string.error();
    } else if (::unsetenv(name_string->c_str()) == 0 && ::setenv(name_string->c_str(), value_string->c_str(), 1) == 0) {
        // unsetenv removes every entry of the name; setenv alone would
        // replace only the first, and a child would see the last one.
        return;
    } else {
        error = IoError::os(errno);
    }
    fatal_failure(Location::here(), "failed to set environment variable `" + quoted_form(name) +
                                         "` to `" + quoted_form(value) + "`: " + plain_text(error));
}

VariableValue read_variable(std::string_view name) {
    auto name_string = system_string(name);
    if (!name_string) {
        return {};
    }
    const char* value = ::getenv(name_string->c_str());
    if (value == nullptr) {
        return {};
    }
    // Copied at once, because getenv points into the environment, which a later set_variable may
    // change.
    VariableValue result{VariableValue::State::text, std::string(value)};
    if (!is_utf8(result.bytes)) {
        result.state = VariableValue::State::not_text;
    }
    return result;
}

IoResult<std::string> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            const IoError error = IoError::os(errno);
            if (kind(error) == "NotFound") {
                return std::unexpected(kNoProcSelfExe);
            }
            return std::unexpected(error);
        }
        // readlink cuts silently and adds no NUL, so a full buffer can't be told from a cut text:
        // a 256-byte path is read again with 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);  // the text may have been cut
    }
}

IoResult<FileIdentity> executable_identity() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(IoError::os(errno));
    }
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    (void)::close(fd);  // read-only: nothing to lose
    if (!known) {
        return std::unexpected(IoError::os(error));
    }
    // An inode number is unique only within its device, so both are needed.
    return FileIdentity{info.st_dev, info.st_ino};
}

ArgumentSnapshot::ArgumentSnapshot() {
    for (const char* argument : recorded_arguments()) {
        if (argument == nullptr) {
            break;
        }
        entries_.emplace_back(argument);
    }
}

bool ArgumentSnapshot::next(std::string& argument) {
    if (position_ >= entries_.size()) {
        return false;
    }
    const std::string& entry = entries_[position_++];
    // Checked only when the argument is reached, so a bad one further on doesn't stop the reading
    // of those before it.
    if (!is_utf8(entry)) {
        fatal_failure(Location::here(), std::string(kRequiredOperationFailed) + ": " + quoted_form(entry));
    }
    argument = entry;
    return true;
}

}  // namespace quibor::host
