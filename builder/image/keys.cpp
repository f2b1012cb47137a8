/*
 * Makes scramble keys either by HMAC-SHA256 over the package's inputs or from the kernel's random
 * source. derive_keys joins its inputs into one message and cuts both keys from a single MAC,
 * while random_key fills one key per call.
 */
#include "builder/image/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace quibor::pack {

DerivedKeys derive_keys(const Digest& payload_sha256, std::string_view script, std::string_view build_info) {
    std::string message;
    // The length in front marks where a part ends: without it, "ab" then "c" would give the same
    // message as "a" then "bc". A part of 300 bytes gets 00 00 00 00 00 00 01 2C.
    auto add = [&](std::string_view part) {
        for (int shift = 56; shift >= 0; shift -= 8)
            message += static_cast<char>(static_cast<std::uint64_t>(part.size()) >> shift & 0xFF);
        message += part;
    };
    add(std::string_view(reinterpret_cast<const char*>(payload_sha256.data()), payload_sha256.size()));
    add(script);
    add(build_info);
    static constexpr std::string_view label = "quibor-pack keys";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    if (::HMAC(EVP_sha256(), label.data(), static_cast<int>(label.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_size) == nullptr ||
        mac_size < 16)
        throw std::bad_alloc();  // HMAC-SHA256 over memory fails only when OpenSSL cannot allocate
    DerivedKeys keys{};
    std::memcpy(keys.digest_key.data(), mac, 8);
    std::memcpy(keys.script_key.data(), mac + 8, 8);
    return keys;
}

std::expected<Key, Failure> random_key() {
    Key key{};
    std::size_t filled = 0;
    // getrandom may give fewer bytes than asked for, so each round goes on where the last one
    // stopped.
    while (filled < key.size()) {
        ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failure(std::string("cannot get random bytes for a key: ") + std::strerror(errno)));
        }
        filled += static_cast<std::size_t>(n);
    }
    return key;
}

}  // namespace quibor::pack
