/*
 * Turns arbitrary bytes into message text in one pass, copying the bytes a function lets through
 * and writing each other byte as four characters, such as \x1b for the escape byte.
 */
#include "format/shown_text.h"

namespace quibor::format {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escaped(std::string& out, unsigned char b) {
    out += "\\x";
    out += hex_digits[b >> 4];
    out += hex_digits[b & 0xF];
}

}  // namespace

std::string shown_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        // A plain char may be signed, so 0xC3 could be negative and index hex_digits out of range.
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') shown += c;
        else append_escaped(shown, b);
    }
    return shown;
}

std::string without_controls(std::string_view line) {
    std::string shown;
    shown.reserve(line.size());
    for (char c : line) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) append_escaped(shown, b);
        else shown += c;
    }
    return shown;
}

}  // namespace quibor::format
