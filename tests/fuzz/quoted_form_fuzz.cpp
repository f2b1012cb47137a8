// The quoted form: never fails, is well-formed UTF-8 between two double
// quotes, and reads back to the very input. Each character of the input is
// matched with its rendering: the fixed escapes, \u{...} for controls (and, as
// the writer sees fit, for other characters above U+007F), the character
// itself otherwise, and \xHH for every byte of an ill-formed part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/text.h"
#include "reference_utf8.h"

namespace {

using quibor::fuzz::Piece;

int hex_value(char c, bool upper) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters above U+007F that no choice of classification may leave bare:
// C1 controls, the line and paragraph separators, combining diacritical marks.
bool must_be_escaped_above_ascii(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x300 && c <= 0x36F);
}

// Matches the rendering of one well-formed character at `out[at]`; gives the
// length of the rendering or 0 when it is wrong.
std::size_t match_character(std::string_view out, std::size_t at, std::string_view encoded, char32_t c) {
    const std::string_view rest = out.substr(at);
    std::string fixed;
    switch (c) {
    case 0: fixed = "\\0"; break;
    case '\t': fixed = "\\t"; break;
    case '\n': fixed = "\\n"; break;
    case '\r': fixed = "\\r"; break;
    case '"': fixed = "\\\""; break;
    case '\'': fixed = "\\'"; break;
    case '\\': fixed = "\\\\"; break;
    default: break;
    }
    if (!fixed.empty()) return rest.starts_with(fixed) ? fixed.size() : 0;

    if (rest.starts_with("\\u{")) {
        // Lower-case hexadecimal without leading zeros, only for characters
        // that may be escaped: controls, U+007F, and anything above it.
        if (c >= 0x20 && c < 0x7F) return 0;
        std::size_t i = 3;
        char32_t value = 0;
        while (i < rest.size() && hex_value(rest[i], false) >= 0) {
            if (i == 3 && rest[i] == '0') return 0;
            value = value * 16 + static_cast<char32_t>(hex_value(rest[i], false));
            if (i > 9) return 0;
            ++i;
        }
        if (i == 3 || i >= rest.size() || rest[i] != '}' || value != c) return 0;
        return i + 1;
    }
    if (c < 0x20 || c == 0x7F || must_be_escaped_above_ascii(c)) return 0;
    return rest.starts_with(encoded) ? encoded.size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quibor;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string quoted = host::quoted_form(input);

    QUIBOR_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', input);
    QUIBOR_FUZZ_CHECK(fuzz::reference_is_utf8(quoted), input);
    for (unsigned char c : quoted) QUIBOR_FUZZ_CHECK(c >= 0x20 && c != 0x7F, input);

    // Walk the input and the rendering side by side; reading the rendering
    // back this way also gives the input again, byte for byte.
    const std::string_view out = std::string_view(quoted).substr(1, quoted.size() - 2);
    std::size_t at = 0;
    for (std::size_t in = 0; in < input.size();) {
        const Piece piece = fuzz::read_piece(input, in);
        if (piece.valid) {
            const std::size_t used = match_character(out, at, input.substr(in, piece.length), piece.code_point);
            QUIBOR_FUZZ_CHECK(used != 0, input);
            at += used;
        } else {
            for (std::size_t i = 0; i < piece.length; ++i) {
                const std::string_view rest = out.substr(at);
                QUIBOR_FUZZ_CHECK(rest.size() >= 4 && rest.starts_with("\\x"), input);
                const int high = hex_value(rest[2], true);
                const int low = hex_value(rest[3], true);
                QUIBOR_FUZZ_CHECK(high >= 0 && low >= 0 &&
                                      high * 16 + low == static_cast<unsigned char>(input[in + i]),
                                  input);
                at += 4;
            }
        }
        in += piece.length;
    }
    QUIBOR_FUZZ_CHECK(at == out.size(), input);
    return 0;
}
