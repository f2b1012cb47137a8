// The scrambled items of a package image, both ways: the digest item (a
// SHA-256 as hexadecimal digits, each byte XORed with the digest key) and the
// script item (each byte XORed with the script key), with the hexadecimal
// forms of keys and digests and the UTF-8 rule of the script. The package
// runner decodes with these; the tools encode and decode with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quibor::format {

using Key = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 32>;
// A key as the runner holds it: 8 bytes in place in the image.
using KeyView = std::span<const std::uint8_t, 8>;

// Exactly 2 * N hexadecimal digits (either case) to N bytes, or nothing.
std::optional<Digest> parse_digest(std::string_view hex);
std::optional<Key> parse_key(std::string_view hex);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::string_view bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// Digest item: digest byte i XOR key byte (i mod 8), as two lower-case digits.
std::string scramble_digest(const Digest& digest, KeyView key);
// Script item (and its inverse): byte i XOR key byte (i mod 8).
std::string xor_with_key(std::string_view bytes, KeyView key);
// What the package exports for a digest item: the decoded pairs XOR the key,
// two lower-case digits per completed byte; nothing when the item holds a
// non-hexadecimal byte. A trailing odd digit is dropped.
std::optional<std::string> descramble_digest(std::string_view item, KeyView key);

// Offset of the first byte that starts an ill-formed UTF-8 sequence, or
// nothing when all of `bytes` is well-formed.
std::optional<std::size_t> first_ill_formed_utf8(std::string_view bytes);

}  // namespace quibor::format

// quibor-pack and quibor-inspect name the format's types and functions
// unqualified in their own namespace.
namespace quibor::pack {
using namespace quibor::format;
}
