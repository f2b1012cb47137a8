// A UTF-8 reader of the fuzz targets' own, to judge host/text.cpp against.
// It decides well-formedness arithmetically, by asking whether the bytes read
// so far can still become the encoding of a Unicode scalar value of the length
// the lead byte announces, rather than by a table of allowed byte ranges, so it
// shares no logic with the code under test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quibor::fuzz {

// A failed property: the message, the input in hexadecimal, then abort, so
// that libFuzzer keeps the input as a crash.
[[noreturn]] inline void property_failed(const char* what, std::string_view input) {
    std::fprintf(stderr, "property failed: %s\ninput (%zu bytes):", what, input.size());
    for (std::size_t i = 0; i < input.size() && i < 256; ++i) {
        std::fprintf(stderr, "%s%02X", i % 32 == 0 ? "\n  " : " ", static_cast<unsigned char>(input[i]));
    }
    std::fprintf(stderr, "%s\n", input.size() > 256 ? " ..." : "");
    std::abort();
}

#define QUIBOR_FUZZ_CHECK(condition, input) \
    ((condition) ? (void)0 : ::quibor::fuzz::property_failed(#condition, (input)))

// One step of the reader: a well-formed sequence and its code point, or the
// maximal ill-formed subpart that begins at the position.
struct Piece {
    std::size_t length = 1;
    bool valid = false;
    char32_t code_point = 0;
};

// How many bytes the lead byte announces by its high bits; 0 for a byte of the
// form 10xxxxxx or 11111xxx, which can begin nothing.
inline std::size_t announced_length(unsigned char lead) {
    if ((lead & 0x80) == 0x00) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// Whether [low, high] holds a scalar value that needs exactly `length` bytes:
// not overlong, not above U+10FFFF, and not a surrogate.
inline bool holds_scalar_of_length(char32_t low, char32_t high, std::size_t length) {
    static constexpr char32_t kShortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr char32_t kLongest[5] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    low = std::max(low, kShortest[length]);
    high = std::min(high, kLongest[length]);
    if (low > high) return false;
    return !(low >= 0xD800 && high <= 0xDFFF);
}

inline Piece read_piece(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t length = announced_length(byte(at));
    if (length == 0) return {1, false, 0};
    if (length == 1) return {1, true, byte(at)};

    // The value bits seen so far, and whether some completion of them with
    // the missing continuation bytes is a scalar value of this length.
    const auto can_complete = [&](char32_t bits, std::size_t have) {
        const unsigned missing = 6 * static_cast<unsigned>(length - have);
        const char32_t low = bits << missing;
        const char32_t high = low | ((char32_t{1} << missing) - 1);
        return holds_scalar_of_length(low, high, length);
    };
    char32_t bits = byte(at) & ((1u << (7 - length)) - 1);
    if (!can_complete(bits, 1)) return {1, false, 0};
    for (std::size_t have = 1; have < length; ++have) {
        if (at + have >= bytes.size()) return {have, false, 0};
        const unsigned char next = byte(at + have);
        if ((next & 0xC0) != 0x80) return {have, false, 0};
        const char32_t extended = (bits << 6) | (next & 0x3F);
        if (!can_complete(extended, have + 1)) return {have, false, 0};
        bits = extended;
    }
    return {length, true, bits};
}

inline bool reference_is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Piece piece = read_piece(bytes, at);
        if (!piece.valid) return false;
        at += piece.length;
    }
    return true;
}

inline std::string reference_lossy(std::string_view bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        const Piece piece = read_piece(bytes, at);
        if (piece.valid) {
            text.append(bytes.substr(at, piece.length));
        } else {
            text += "\xEF\xBF\xBD";
        }
        at += piece.length;
    }
    return text;
}

inline std::string encode_utf8(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

}  // namespace quibor::fuzz
