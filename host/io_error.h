// I/O errors: an operating-system error number, or a fixed-message error
// produced by the program's own operations. Every host operation that can
// fail returns IoResult<T>; the caller decides what a failure means.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quibor::host {

struct IoError {
    // Operating-system error number; meaningful only when `fixed_message` is empty.
    int os_code = 0;
    // Fixed-message errors: a kind name and a constant message text.
    std::string_view fixed_kind;
    std::string_view fixed_message;

    static constexpr IoError os(int code) { return IoError{code, {}, {}}; }
    static constexpr IoError fixed(std::string_view kind, std::string_view message) {
        return IoError{0, kind, message};
    }
    constexpr bool is_os() const { return fixed_message.empty(); }
    friend constexpr bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Fixed-message errors of the program.
inline constexpr IoError kWriteZeroWholeBuffer =
    IoError::fixed("WriteZero", "failed to write whole buffer");
inline constexpr IoError kWriteZeroBuffered =
    IoError::fixed("WriteZero", "failed to write the buffered data");
inline constexpr IoError kNulInPath =
    IoError::fixed("InvalidInput", "file name contained an unexpected NUL byte");
inline constexpr IoError kNulInCommand =
    IoError::fixed("InvalidInput", "nul byte found in provided data");
inline constexpr IoError kNotRegularFile =
    IoError::fixed("InvalidInput", "not a regular file");
inline constexpr IoError kUntrustedLink =
    IoError::fixed("PermissionDenied", "a link on the way passes a folder that others can change");
inline constexpr IoError kOtherFile =
    IoError::fixed("NotFound", "another file is at the path");
inline constexpr IoError kNoProcSelfExe =
    IoError::fixed("Uncategorized", "no /proc/self/exe available. Is /proc mounted?");

// The error-kind name of an error number; "Uncategorized" for numbers not in the table.
std::string_view kind_of_errno(int code);
// kind(error): the table for an operating-system error, the stored kind otherwise.
std::string_view kind(const IoError& error);
// The system's description of an error number (strerror_r, XSI form, 128-byte buffer),
// converted to text by the lossy text conversion.
std::string message_text(int code);
// Os { code: N, kind: K, message: "..." }  or  Error { kind: K, message: "..." }
std::string structured_text(const IoError& error);
// "<message> (os error N)"  or the fixed message alone.
std::string plain_text(const IoError& error);

}  // namespace quibor::host
