#include "verify/keys.h"

#include <fcntl.h>
#include <sodium/crypto_hash_sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "format/shown_text.h"

namespace quibor::verify {

format::KeyId key_id_of(const format::PublicKey& key) {
    std::array<unsigned char, format::kSha256Size> digest;
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    return format::key_id_from_digest(digest);
}

std::expected<TrustedKey, std::string> load_key(std::string_view path) {
    const std::string name(path);
    auto failed = [&](std::string_view why) { return std::unexpected("key file " + pack::shown_text(path) + ": " + std::string(why)); };
    // Not blocking while opening, so that a FIFO without a writer can't hang
    // the start; blocking reads after, so that a pipe's writer is waited for.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return failed(std::strerror(error));
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // One byte more than any key file may have tells a longer one apart.
    std::array<unsigned char, format::kMaxKeyFileSize + 1> bytes;
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);  // read-only: nothing to lose
    auto key = format::parse_public_key(std::span<const unsigned char>(bytes.data(), got));
    if (!key) return failed(format::describe(key.error()));
    return TrustedKey{*key, key_id_of(*key)};
}

}  // namespace quibor::verify
