/*
 * Reads a key file and pairs the key with an id hashed from its own bytes, by which a package's
 * trailer finds it.
 */
#include "verify/keys.h"

#include <sodium/crypto_hash_sha256.h>

#include <array>

#include "format/shown_text.h"

namespace quibor::verify {

format::KeyId key_id_of(const format::PublicKey& key) {
    std::array<unsigned char, format::kSha256Size> digest;
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    return format::key_id_from_digest(digest);
}

std::expected<TrustedKey, std::string> load_key(std::string_view path) {
    // A string_view need not end in a null byte; c_str() of this copy does.
    const std::string name(path);
    auto failed = [&](std::string_view why) { return std::unexpected("key file " + pack::shown_text(path) + ": " + std::string(why)); };
    auto key = format::read_public_key_file(name.c_str());
    if (!key) return failed(key.error());
    return TrustedKey{*key, key_id_of(*key)};
}

}  // namespace quibor::verify
