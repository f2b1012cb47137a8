// The scrambled items of a package image and the values they are made from:
// hexadecimal input, keys, the payload's SHA-256 and the UTF-8 check of the
// script.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "package/error.h"

namespace quibor::pack {

using Key = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 32>;

// Exactly 2 * N hexadecimal digits (either case) to N bytes, or nothing.
std::optional<Digest> parse_digest(std::string_view hex);
std::optional<Key> parse_key(std::string_view hex);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

[[nodiscard]] std::expected<Key, Failure> random_key();

// The default keys, the same for the same inputs on any machine: the first 16
// bytes of HMAC-SHA256 keyed with "quibor-pack keys" over the SHA-256 of the
// payload item, the script and the build information, each preceded by its
// length as 8 bytes big-endian; bytes 0-7 are the digest key, 8-15 the script
// key. The keys only obscure the items beside them; they are no secret.
struct DerivedKeys {
    Key digest_key;
    Key script_key;
};
DerivedKeys derive_keys(const Digest& payload_sha256, std::string_view script, std::string_view build_info);
Digest sha256(std::string_view bytes);

// SHA-256 of a stream handed over in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Digest finish();

private:
    void* context_;  // an EVP_MD_CTX
};

// Digest item: digest byte i XOR key byte (i mod 8), as two lower-case digits.
std::string scramble_digest(const Digest& digest, const Key& key);
// Script item (and its inverse): byte i XOR key byte (i mod 8).
std::string xor_with_key(std::string_view bytes, const Key& key);
// What the package will export for a digest item: the decoded pairs XOR the
// key; nothing when the item holds a non-hexadecimal byte. A trailing odd
// digit is dropped.
std::optional<std::string> descramble_digest(std::string_view item, const Key& key);

// Offset of the first byte that starts an ill-formed UTF-8 sequence, or
// nothing when all of `bytes` is well-formed.
std::optional<std::size_t> first_ill_formed_utf8(std::string_view bytes);

}  // namespace quibor::pack
