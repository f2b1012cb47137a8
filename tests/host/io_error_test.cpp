/*
 * Checks how an error value is turned into a kind name and into two texts, a structured one for
 * diagnostics and a plain one. Errors come in two forms: those built from an errno number, whose
 * description must match strerror, and those carrying a fixed kind and message. Two tables drive
 * the broad checks, and single tests pin the exact layout and the quoting. The tests share only
 * constant tables, so they can run in any order.
 */
#include "host/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace quibor::host {
namespace {

struct KindCase {
    int code;
    std::string_view kind;
};

// Several numbers may share one kind: EPERM and EACCES both give PermissionDenied. The mapping
// therefore can't be reversed to recover the number.
constexpr KindCase kKindCases[] = {
    {EPERM, "PermissionDenied"},
    {ENOENT, "NotFound"},
    {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},
    {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},
    {EACCES, "PermissionDenied"},
    {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},
    {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},
    {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},
    {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},
    {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},
    {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},
    {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},
    {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},
    {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},
    {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"},
    {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"},
    {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"},
    {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},
    {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"},
    {EINPROGRESS, "InProgress"},
    {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "QuotaExceeded"},
    // Numbers without a kind of their own.
    {0, "Uncategorized"},
    {-1, "Uncategorized"},
    {ESRCH, "Uncategorized"},
    {EIO, "Uncategorized"},
    {EBADF, "Uncategorized"},
    {ECHILD, "Uncategorized"},
    {200, "Uncategorized"},
};

TEST(IoErrorKind, FollowsTheErrorNumberTable) {
    for (const KindCase& c : kKindCases) {
        // Names the failing number, since every row runs through the same two expectations.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(kind_of_errno(c.code), c.kind);
        // The kind must be the same whether looked up from the bare number or through an error
        // object.
        EXPECT_EQ(kind(IoError::os(c.code)), c.kind);
    }
}

TEST(IoErrorText, OsErrorUsesTheSystemDescription) {
    // Copied into a string because a later strerror call may overwrite the buffer it returned.
    const std::string description = std::strerror(EPIPE);
    const IoError error = IoError::os(EPIPE);
    EXPECT_EQ(message_text(EPIPE), description);
    // The literal 32 is EPIPE's value on Linux, so this expectation is tied to that numbering, as
    // is 28 for ENOSPC below.
    EXPECT_EQ(structured_text(error),
              "Os { code: 32, kind: BrokenPipe, message: \"" + description + "\" }");
    EXPECT_EQ(plain_text(error), description + " (os error 32)");
}

TEST(IoErrorText, StorageFull) {
    const IoError error = IoError::os(ENOSPC);
    EXPECT_EQ(kind(error), "StorageFull");
    EXPECT_EQ(plain_text(error), std::string(std::strerror(ENOSPC)) + " (os error 28)");
}

TEST(IoErrorText, NumbersWithoutAKindStillGetTheSystemDescription) {
    // 200 is unknown to the system: its description is still whatever the
    // system writes for it.
    for (int code : {0, 200}) {
        SCOPED_TRACE(code);
        const std::string description = std::strerror(code);
        // Without this, two empty descriptions would compare equal and the checks below would
        // prove little.
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(message_text(code), description);
        EXPECT_EQ(structured_text(IoError::os(code)),
                  "Os { code: " + std::to_string(code) + ", kind: Uncategorized, message: \"" +
                      description + "\" }");
    }
}

// Holds no plain text, because that is expected to equal the error's own fixed message.
struct FixedCase {
    IoError error;
    std::string_view structured;
    std::string_view kind;
};

// Being constexpr, the table also requires the listed errors to be compile-time constants. Raw
// strings let the expected quotes stand unescaped.
constexpr FixedCase kFixedCases[] = {
    {kWriteZeroWholeBuffer, R"(Error { kind: WriteZero, message: "failed to write whole buffer" })",
     "WriteZero"},
    {kWriteZeroBuffered,
     R"(Error { kind: WriteZero, message: "failed to write the buffered data" })", "WriteZero"},
    {kNulInPath,
     R"(Error { kind: InvalidInput, message: "file name contained an unexpected NUL byte" })",
     "InvalidInput"},
    {kNulInCommand, R"(Error { kind: InvalidInput, message: "nul byte found in provided data" })",
     "InvalidInput"},
    {kNoProcSelfExe,
     R"(Error { kind: Uncategorized, message: "no /proc/self/exe available. Is /proc mounted?" })",
     "Uncategorized"},
};

TEST(IoErrorText, FixedMessageErrors) {
    for (const FixedCase& c : kFixedCases) {
        SCOPED_TRACE(c.error.fixed_message);
        EXPECT_FALSE(c.error.is_os());
        EXPECT_EQ(kind(c.error), c.kind);
        EXPECT_EQ(structured_text(c.error), c.structured);
        // Unlike an OS error, a fixed one gets no "(os error N)" suffix.
        EXPECT_EQ(plain_text(c.error), c.error.fixed_message);
    }
}

TEST(IoErrorText, FixedMessageIsQuoted) {
    const IoError error = IoError::fixed("Other", "say \"no\"\n");
    // In the raw string, \n is a backslash and the letter n, so the line feed must come out
    // escaped, like the inner quotes. The plain text below keeps the real line feed and bare
    // quotes.
    EXPECT_EQ(structured_text(error), R"(Error { kind: Other, message: "say \"no\"\n" })");
    EXPECT_EQ(plain_text(error), "say \"no\"\n");
}

}  // namespace
}  // namespace quibor::host
