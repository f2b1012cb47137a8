/*
 * Decides whether a package file carries a valid Ed25519 signature by one of the given keys.
 * Opening yields an object that owns the descriptor and keeps the fstat result; the check takes
 * the size from there, reads head and trailer with pread, then maps the signed range and verifies
 * it under the keys whose id matches. A verdict starts as unreadable, so early returns on a read
 * error set just the detail. The SIGBUS handler and its jump buffer are process-wide, so two
 * checks must not run at once.
 */
#include "verify/package_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sodium/crypto_sign_ed25519.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "format/shown_text.h"

namespace quibor::verify {
namespace {

// How much of the file's start the verdict keeps (enough for an ELF check).
constexpr std::size_t kHeadSize = 16;

// Loops because pread may return fewer bytes than asked; `offset + got` resumes where the last
// read stopped. On false, `error` holds the errno, or 0 when the file ended first. A size of 0
// succeeds without reading.
bool read_fully_at(int fd, unsigned char* to, std::size_t size, std::uint64_t offset, int& error) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) {
            error = 0;  // the file ended early
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Ed25519 reads the mapped bytes; should the file shrink meanwhile, the read
// past its new end raises SIGBUS, which ends the check instead of the process.
sigjmp_buf bus_escape;

// Returning normally would run the faulting read again and raise SIGBUS again, so the handler
// jumps out.
void escape_from_bus_error(int) { siglongjmp(bus_escape, 1); }

enum class MappedCheck { kValid, kInvalid, kShrank };

MappedCheck verify_mapped(const unsigned char* message, std::uint64_t size, const format::Signature& signature,
                          const format::PublicKey& key) {
    struct sigaction escape {};
    struct sigaction previous {};
    escape.sa_handler = escape_from_bus_error;
    sigemptyset(&escape.sa_mask);
    (void)::sigaction(SIGBUS, &escape, &previous);
    // Set before sigsetjmp and overwritten once the verification returns, so a jump out of it
    // leaves kShrank. It is volatile because a plain local changed after sigsetjmp has no
    // dependable value after the jump.
    volatile MappedCheck result = MappedCheck::kShrank;
    // The 1 saves the signal mask: SIGBUS is blocked while its handler runs, and the jump must
    // unblock it for a later check.
    if (sigsetjmp(bus_escape, 1) == 0) {
        result = crypto_sign_ed25519_verify_detached(signature.data(), message, size, key.data()) == 0
                     ? MappedCheck::kValid
                     : MappedCheck::kInvalid;
    }
    (void)::sigaction(SIGBUS, &previous, nullptr);
    return result;
}

std::string system_error(int error) { return error == 0 ? "the file ended early" : std::strerror(error); }

}  // namespace

std::expected<PackageFile, std::string> PackageFile::open(std::string_view path) {
    const std::string name(path);
    auto failed = [&](std::string_view why) { return std::unexpected(pack::shown_text(path) + ": " + std::string(why)); };
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return failed("a symbolic link (give the package file itself)");
        return failed(std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        // close may overwrite errno, so it is kept first.
        const int error = errno;
        ::close(fd);
        return failed(std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return failed("not a regular file");
    }
    return PackageFile(fd, status);
}

PackageFile::~PackageFile() {
    if (fd_ >= 0) ::close(fd_);  // read-only: nothing to lose
}

Verdict check_signature(const PackageFile& file, std::span<const TrustedKey> keys) {
    Verdict verdict;
    // Bytes appended after opening are left out, as the trailer's place and the signed length
    // follow from this size.
    const auto size = static_cast<std::uint64_t>(file.status().st_size);
    int error = 0;

    std::array<unsigned char, kHeadSize> head{};
    // A 10-byte file gives a 10-byte head; an empty one reads nothing and leaves the head empty.
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
    if (!read_fully_at(file.fd(), head.data(), head_size, 0, error)) {
        verdict.detail = system_error(error);
        return verdict;
    }
    verdict.head.assign(reinterpret_cast<const char*>(head.data()), head_size);

    std::array<unsigned char, format::kTrailerSize> tail{};
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, tail.size()));
    // `tail_size` is at most `size`, so the unsigned offset can't wrap: a file shorter than the
    // trailer is read whole from 0.
    if (!read_fully_at(file.fd(), tail.data(), tail_size, size - tail_size, error)) {
        verdict.detail = system_error(error);
        return verdict;
    }
    const format::TrailerReading reading = format::read_trailer(std::span(tail.data(), tail_size), size);
    switch (reading.state) {
        case format::TrailerState::kUnsigned:
            verdict.outcome = Outcome::kUnsigned;
            return verdict;
        case format::TrailerState::kDamaged:
            verdict.outcome = Outcome::kDamaged;
            verdict.detail = reading.damage;
            return verdict;
        case format::TrailerState::kSigned:
            break;
    }
    verdict.key_id = reading.trailer.key_id;
    bool known = false;
    const std::uint64_t signed_size = format::signed_length(size);
    // Where size_t has 32 bits, the casts below would cut a longer length, and just part of the
    // range would be checked.
    if (signed_size > SIZE_MAX) {
        verdict.detail = "too large to check on this machine";
        return verdict;
    }
    void* mapping = nullptr;
    for (const TrustedKey& key : keys) {
        // An id is a shortened digest, so two keys could share one: after a failed match the loop
        // goes on to the next key.
        if (key.id != reading.trailer.key_id) continue;
        known = true;
        // Mapped at the first matching key and kept for later ones; with no match, nothing is
        // mapped.
        if (mapping == nullptr) {
            mapping = ::mmap(nullptr, static_cast<std::size_t>(signed_size), PROT_READ, MAP_SHARED, file.fd(), 0);
            if (mapping == MAP_FAILED) {
                verdict.detail = std::strerror(errno);
                return verdict;
            }
            (void)::madvise(mapping, static_cast<std::size_t>(signed_size), MADV_SEQUENTIAL);
        }
        const MappedCheck check =
            verify_mapped(static_cast<const unsigned char*>(mapping), signed_size, reading.trailer.signature, key.key);
        if (check == MappedCheck::kShrank) {
            ::munmap(mapping, static_cast<std::size_t>(signed_size));
            verdict.detail = "the file shrank while it was being checked";
            return verdict;
        }
        if (check == MappedCheck::kValid) {
            ::munmap(mapping, static_cast<std::size_t>(signed_size));
            verdict.outcome = Outcome::kValid;
            return verdict;
        }
    }
    if (mapping != nullptr) ::munmap(mapping, static_cast<std::size_t>(signed_size));
    verdict.outcome = known ? Outcome::kInvalid : Outcome::kUnknownKey;
    return verdict;
}

std::string describe(const Verdict& verdict) {
    const std::string id(format::key_id_text(verdict.key_id).view());
    switch (verdict.outcome) {
        case Outcome::kValid:
            return "signature valid (key " + id + ")";
        case Outcome::kUnsigned:
            return "unsigned";
        case Outcome::kDamaged:
            return "damaged signature (" + verdict.detail + ")";
        case Outcome::kUnknownKey:
            return "signed by unknown key " + id;
        case Outcome::kInvalid:
            return "invalid signature (key " + id + ")";
        case Outcome::kUnreadable:
            break;
    }
    // kUnreadable leaves the switch for this line; its detail is shown as it stands.
    return verdict.detail;
}

}  // namespace quibor::verify
