// The signature of a signed package, and the public key files that check it.
//
// A signed package is the unsigned package file (any bytes) followed by an
// 88-byte trailer:
//
//   [0, 8)    "QBSIG\0" and the format version, 16-bit little-endian (1)
//   [8, 16)   key id: the first 8 bytes of SHA-256 of the 32-byte Ed25519 public key
//   [16, 24)  the length of the unsigned file, 64-bit little-endian (the file size - 88)
//   [24, 88)  Ed25519 signature (RFC 8032, pure Ed25519) of the file's bytes [0, size - 64)
//
// The signature covers every byte of the file but itself: the unsigned file
// and the first 24 bytes of the trailer. So neither the key id nor the length
// can be changed, and a trailer taken from one file checks no other.
//
// A signer builds the trailer with an empty signature (encode_trailer), signs
// the first signed_length(size) bytes of the file it makes (the unsigned file
// and kSignedTrailerSize bytes of trailer), and puts the signature in. An
// external signer gets exactly those bytes, e.g.
//   openssl pkeyutl -sign -inkey key.pem -rawin -in tosign.bin -out sig.bin
//
// Only the byte layouts live here: no cryptography (programs bring libsodium
// for SHA-256 and Ed25519), no allocation, nothing but libc, so that every
// program of every target can share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quibor::format {

inline constexpr std::size_t kTrailerSize = 88;
inline constexpr std::size_t kSignatureSize = 64;
// The trailer's bytes before the signature, which the signature covers.
inline constexpr std::size_t kSignedTrailerSize = kTrailerSize - kSignatureSize;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSha256Size = 32;

// What marks a trailer, before the version.
inline constexpr std::array<unsigned char, 6> kTrailerMagic = {'Q', 'B', 'S', 'I', 'G', 0};
inline constexpr std::uint16_t kTrailerVersion = 1;

using KeyId = std::array<unsigned char, kKeyIdSize>;
using PublicKey = std::array<unsigned char, kPublicKeySize>;
using Signature = std::array<unsigned char, kSignatureSize>;
using TrailerBytes = std::array<unsigned char, kTrailerSize>;

struct Trailer {
    KeyId key_id{};
    std::uint64_t unsigned_size = 0;  // bytes before the trailer
    Signature signature{};            // all zero while the file is being signed
};

// The trailer's 88 bytes, of the current version.
TrailerBytes encode_trailer(const Trailer& trailer);

enum class TrailerState {
    kUnsigned,  // no trailer: too short, or the last 88 bytes don't start with the magic
    kDamaged,   // the magic, but a version this code doesn't know or a length that disagrees
    kSigned,    // a trailer of this version that fits the file: its signature still needs checking
};

struct TrailerReading {
    TrailerState state = TrailerState::kUnsigned;
    Trailer trailer;          // when kSigned
    std::string_view damage;  // when kDamaged: what is wrong, for a diagnostic
};

// Reads the trailer of a file of `file_size` bytes from `tail`, its last
// min(file_size, 88) bytes (any other length of `tail` reads as unsigned).
TrailerReading read_trailer(std::span<const unsigned char> tail, std::uint64_t file_size);

// How many leading bytes of a signed file of `file_size` bytes (at least 88)
// its signature covers: all but the signature itself.
constexpr std::uint64_t signed_length(std::uint64_t file_size) { return file_size - kSignatureSize; }

// The key id of a public key, from the SHA-256 digest of its 32 bytes.
KeyId key_id_from_digest(std::span<const unsigned char, kSha256Size> key_digest);

// A key id as it is shown: 16 lower-case hexadecimal digits.
struct KeyIdText {
    std::array<char, 2 * kKeyIdSize> digits;
    std::string_view view() const { return {digits.data(), digits.size()}; }
};
KeyIdText key_id_text(const KeyId& id);

// Public key files are either the raw key (exactly 32 bytes) or the PEM
// "PUBLIC KEY" that `openssl pkey -pubout` writes: base64 of the 44-byte
// SubjectPublicKeyInfo DER of an Ed25519 key, a fixed 12-byte prefix and the key.
inline constexpr std::array<unsigned char, 12> kEd25519InfoPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// Longer files are no key file of either form; readers need not read on.
inline constexpr std::size_t kMaxKeyFileSize = 16 * 1024;

enum class KeyFileError {
    kNotAKeyFile,  // neither 32 bytes nor PEM
    kNotPublicKey, // PEM, but of something else (a private key, a certificate)
    kMalformedPem, // a PUBLIC KEY whose armour or base64 is broken
    kNotEd25519,   // a well-formed PUBLIC KEY, but not of an Ed25519 key
};

std::expected<PublicKey, KeyFileError> parse_public_key(std::span<const unsigned char> file);

// A short phrase for a diagnostic ("not a PEM PUBLIC KEY nor a raw 32-byte key").
std::string_view describe(KeyFileError error);

// Reads and parses the public key file at `path` (a regular file or a pipe,
// never more than kMaxKeyFileSize + 1 bytes); the error is the system's
// reason or describe()'s phrase, for the caller to put after the file's name.
std::expected<PublicKey, std::string> read_public_key_file(const char* path);

}  // namespace quibor::format
