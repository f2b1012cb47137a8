#include "host/text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace quibor::host {

namespace {

// One step of the UTF-8 scan: a well-formed sequence with its code point, or
// the maximal ill-formed subpart that starts at the scan position.
struct Step {
    char32_t code_point;  // meaningful only when well_formed
    std::size_t length;   // bytes the step covers, at least 1
    bool well_formed;
};

// Reads the sequence at `at` by the table of well-formed byte sequences: the
// lead byte fixes the length and the allowed range of the second byte; every
// later byte must be 80..BF. A byte outside its allowed range ends the
// ill-formed subpart without belonging to it.
Step step_at(std::string_view bytes, std::size_t at) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte_at(at);
    if (lead < 0x80) {
        return {lead, 1, true};
    }

    std::size_t continuations = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // shorter forms are overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // ED A0..BF would encode surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;  // shorter forms are overlong
        } else if (lead == 0xF4) {
            high = 0x8F;  // beyond U+10FFFF
        }
    } else {
        return {0, 1, false};  // 80..C1 and F5..FF never begin a sequence
    }

    std::size_t taken = 1;
    for (; taken <= continuations; ++taken) {
        if (at + taken >= bytes.size()) {
            return {0, taken, false};
        }
        const unsigned char next = byte_at(at + taken);
        if (next < low || next > high) {
            return {0, taken, false};
        }
        code_point = (code_point << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {code_point, taken, true};
}

struct Range {
    char32_t first;
    char32_t last;
};

// Characters above U+007F that the quoted form escapes: controls, format
// characters, separators other than the plain space, private use, large
// unassigned areas, and the combining marks (grapheme extenders) of the main
// scripts. Sorted and disjoint. Not a complete Unicode table: it only has to
// keep invisible or confusing characters visible in diagnostics.
constexpr Range kEscapedRanges[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7},   {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x07FD, 0x07FD},
    {0x0816, 0x0819},   {0x081B, 0x0823},   {0x0825, 0x0827},   {0x0829, 0x082D},
    {0x0859, 0x085B},   {0x0890, 0x0891},   {0x0898, 0x089F},   {0x08CA, 0x0902},
    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},
    {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECE},
    {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0F97},
    {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x1680, 0x1680},   {0x180B, 0x180F},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x20D0, 0x20FF},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF},   {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},
    {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},   {0xFFF0, 0xFFFB},   {0x101FD, 0x101FD},
    {0x102E0, 0x102E0}, {0x10376, 0x1037A}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D165, 0x1D165}, {0x1D167, 0x1D169},
    {0x1D16E, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1E000, 0x1E02A},
    {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0x323B0, 0xDFFFF}, {0xE0000, 0x10FFFF},
};

bool is_escaped_above_ascii(char32_t code_point) {
    // The last two code points of every plane are noncharacters.
    if ((code_point & 0xFFFE) == 0xFFFE) {
        return true;
    }
    const auto* after = std::upper_bound(
        std::begin(kEscapedRanges), std::end(kEscapedRanges), code_point,
        [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(kEscapedRanges) && code_point <= std::prev(after)->last;
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_unicode_escape(std::string& out, char32_t code_point) {
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((code_point >> shift) & 0xF) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        out += kLowerHex[(code_point >> shift) & 0xF];
    }
    out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 0xF];
}

void append_quoted_character(std::string& out, std::string_view encoded, char32_t code_point) {
    switch (code_point) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'"': out += "\\\""; return;
    case U'\'': out += "\\'"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
    }
    const bool escaped = code_point < 0x20 || code_point == 0x7F ||
                         (code_point > 0x7F && is_escaped_above_ascii(code_point));
    if (escaped) {
        append_unicode_escape(out, code_point);
    } else {
        out += encoded;
    }
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        const Step step = step_at(bytes, at);
        if (!step.well_formed) {
            return false;
        }
        at += step.length;
    }
    return true;
}

std::string lossy_text(std::string bytes) {
    if (is_utf8(bytes)) {
        return bytes;
    }
    std::string text;
    text.reserve(bytes.size() + 16);
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = step_at(bytes, at);
        if (step.well_formed) {
            text.append(bytes, at, step.length);
        } else {
            text += "\xEF\xBF\xBD";
        }
        at += step.length;
    }
    return text;
}

std::string quoted_form(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = step_at(bytes, at);
        if (step.well_formed) {
            append_quoted_character(out, bytes.substr(at, step.length), step.code_point);
        } else {
            for (std::size_t i = 0; i < step.length; ++i) {
                append_byte_escape(out, static_cast<unsigned char>(bytes[at + i]));
            }
        }
        at += step.length;
    }
    out += '"';
    return out;
}

}  // namespace quibor::host
