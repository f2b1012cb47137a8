/*
 * Converts digests and keys from and to hex, XORs data with a repeating key, and finds the first
 * ill-formed UTF-8 sequence. scramble_digest writes the XORed digest as hex text, and
 * descramble_digest turns that text back into the plain digest's hex. Both pick the key byte by
 * the byte's position modulo the key size, so they must keep the same indexing and the key must
 * not be empty.
 */
#include "format/scramble.h"

namespace quibor::format {
namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view hex) {
    if (hex.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        int high = digit_value(hex[2 * i]);
        int low = digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

void append_hex(std::string& out, std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

}  // namespace

std::optional<Digest> parse_digest(std::string_view hex) { return parse_hex<32>(hex); }
std::optional<Key> parse_key(std::string_view hex) { return parse_hex<8>(hex); }

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) append_hex(out, static_cast<std::uint8_t>(c));
    return out;
}

std::string scramble_digest(const Digest& digest, KeyView key) {
    std::string item;
    item.reserve(2 * digest.size());
    for (std::size_t i = 0; i < digest.size(); ++i) append_hex(item, digest[i] ^ key[i % key.size()]);
    return item;
}

// XOR undoes itself, so a second call with the same key gives the original bytes back.
std::string xor_with_key(std::string_view bytes, KeyView key) {
    std::string out(bytes);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[i % key.size()]);
    return out;
}

std::optional<std::string> descramble_digest(std::string_view item, KeyView key) {
    std::string text;
    std::uint8_t accumulator = 0;
    std::size_t digits = 0;
    for (char c : item) {
        int value = digit_value(c);
        if (value < 0) return std::nullopt;
        // The cast keeps the low eight bits, so the digits of the previous byte drop out and the
        // accumulator needs no reset.
        accumulator = static_cast<std::uint8_t>(accumulator << 4 | value);
        // Every second digit completes a byte. With an 8-byte key, digit 2 uses key byte 0 and
        // digit 18, which ends the ninth byte, uses key byte 0 again.
        if (++digits % 2 == 0) append_hex(text, accumulator ^ key[(digits / 2 - 1) % key.size()]);
    }
    return text;
}

// The result is the offset of the sequence's lead byte, even when a later byte is the wrong one.
// Empty input is well formed.
std::optional<std::size_t> first_ill_formed_utf8(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Ranges of the second byte per lead byte exclude overlong forms,
        // surrogates and values above U+10FFFF.
        std::size_t length = 0;
        // Only the second byte's range ever narrows. E0 80 80 fails because E0 needs at least A0
        // next; it would be an overlong form of U+0000.
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xEE && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        else return i;
        // A sequence cut off by the end is reported at its lead: "ab" followed by E2 82 gives 2.
        // The test also keeps the reads below inside the input.
        if (i + length > bytes.size()) return i;
        if (at(i + 1) < low || at(i + 1) > high) return i;
        for (std::size_t k = 2; k < length; ++k)
            if (at(i + k) < 0x80 || at(i + k) > 0xBF) return i;
        i += length;
    }
    return std::nullopt;
}

}  // namespace quibor::format
