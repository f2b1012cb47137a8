/*
 * Turns an IoError into text, in a structured form that names the kind and a plain form that
 * leaves it out. Both branch on is_os(): a system error gets its kind from the errno table and its
 * description from strerror_r, while a fixed error carries both as stored views. An empty
 * fixed_message is what selects the system branch, so a default-constructed IoError is handled as
 * system error 0.
 */
#include "host/io_error.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "host/fatal.h"
#include "host/text.h"

#if defined(__GLIBC__) && defined(_GNU_SOURCE)
// With _GNU_SOURCE, glibc's strerror_r is the GNU variant that may return a
// static string instead of filling the buffer; this is glibc's exported
// XSI variant, which always fills the buffer and returns a status.
extern "C" int __xpg_strerror_r(int code, char* buffer, std::size_t size) noexcept;
#define QUIBOR_XSI_STRERROR_R __xpg_strerror_r
#else
// Here strerror_r must be the XSI form with its int status, because message_text compares the
// result with 0.
#define QUIBOR_XSI_STRERROR_R strerror_r
#endif

namespace quibor::host {

// The mapping can't be reversed: EPERM and EACCES share a name. On Linux EAGAIN and EWOULDBLOCK
// are the same number, so a second case label for the latter would not compile there.
std::string_view kind_of_errno(int code) {
    switch (code) {
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EACCES: return "PermissionDenied";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINPROGRESS: return "InProgress";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "QuotaExceeded";
    default: return "Uncategorized";
    }
}

// For a fixed error this hands back the stored view, which is valid only as long as the text the
// error was built from.
std::string_view kind(const IoError& error) {
    return error.is_os() ? kind_of_errno(error.os_code) : error.fixed_kind;
}

std::string message_text(int code) {
    char buffer[128] = {};
    // A positive status (an unknown number, a description cut short) still
    // leaves a usable description in the buffer; only a negative one means
    // the call itself failed.
    if (QUIBOR_XSI_STRERROR_R(code, buffer, sizeof buffer) < 0) {
        fatal_failure(Location::here(), "strerror_r failure");
    }
    // The bounded length keeps the read inside the array even if no terminator was written.
    return lossy_text(std::string(buffer, ::strnlen(buffer, sizeof buffer)));
}

// Code 2 (ENOENT) gives kind NotFound with the system's description passed through quoted_form;
// kWriteZeroBuffered gives kind WriteZero and shows no code.
std::string structured_text(const IoError& error) {
    std::string text;
    if (error.is_os()) {
        text += "Os { code: ";
        text += std::to_string(error.os_code);
        text += ", kind: ";
        text += kind(error);
        text += ", message: ";
        text += quoted_form(message_text(error.os_code));
    } else {
        text += "Error { kind: ";
        text += kind(error);
        text += ", message: ";
        text += quoted_form(error.fixed_message);
    }
    text += " }";
    return text;
}

// The kind is dropped here, so two fixed errors with the same message would read alike.
std::string plain_text(const IoError& error) {
    if (!error.is_os()) {
        return std::string(error.fixed_message);
    }
    std::string text = message_text(error.os_code);
    text += " (os error ";
    text += std::to_string(error.os_code);
    text += ')';
    return text;
}

}  // namespace quibor::host
