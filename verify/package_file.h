// The package file, read through one descriptor, and the check of its
// signature against the trusted keys.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "format/signature.h"
#include "verify/keys.h"

namespace quibor::verify {

class PackageFile {
public:
    // Opens `path` read-only without following a symbolic link at its end
    // and without blocking on a FIFO, and requires a regular file. The error
    // is a whole message naming the path.
    static std::expected<PackageFile, std::string> open(std::string_view path);

    PackageFile(PackageFile&& other) noexcept : fd_(other.fd_), status_(other.status_) { other.fd_ = -1; }
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

    int fd() const { return fd_; }
    // What fstat said right after opening.
    const struct stat& status() const { return status_; }

private:
    PackageFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
    int fd_;
    struct stat status_;
};

enum class Outcome {
    kValid,
    kUnsigned,
    kDamaged,     // detail: what is wrong with the trailer
    kUnknownKey,  // key_id: the trailer's
    kInvalid,     // key_id: the trailer's (and a trusted key's)
    kUnreadable,  // detail: the system's error, or that the file shrank
};

struct Verdict {
    Outcome outcome = Outcome::kUnreadable;
    format::KeyId key_id{};
    std::string detail;
    // The first bytes of the file, whatever the outcome (fewer for a short file).
    std::string head;
};

// Checks the signature of the file as its size was at opening: the trailer
// from its end, then Ed25519 over the signed range, mapped read-only. A file
// shortened meanwhile is unreadable, never valid.
Verdict check_signature(const PackageFile& file, std::span<const TrustedKey> keys);

// The verdict as messages show it: "signature valid (key 0123456789abcdef)",
// "unsigned", "signed by unknown key ...", "invalid signature (key ...)",
// "damaged signature (...)", or the read error.
std::string describe(const Verdict& verdict);

}  // namespace quibor::verify
