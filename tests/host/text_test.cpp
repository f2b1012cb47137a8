/*
 * Checks three text functions: lossy_text, which puts U+FFFD in place of ill-formed UTF-8,
 * is_utf8, which judges a byte string, and quoted_form, which renders bytes as an escaped literal.
 * The lossy cases are written in hex, turned into bytes by bytes_of and back by hex_of, so a
 * mismatch prints as readable hex. The same table also drives is_utf8. well_formed_by_value
 * decides well-formedness from the decoded number, and is_utf8 must agree with it on a large set
 * of short strings.
 */
#include "host/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace quibor::host {
namespace {

// "C3 28" -> the two bytes C3 28.
std::string bytes_of(std::string_view hex) {
    std::istringstream in{std::string(hex)};
    std::string bytes;
    unsigned value = 0;
    // Extraction skips the spaces and fails at the end of the text, which ends the loop; an empty
    // string therefore gives no bytes.
    while (in >> std::hex >> value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    // The loop variable is unsigned so that bytes from 80 up stay positive: C3 >> 4 is 12, which
    // picks 'C', and C3 & 0xF is 3. A signed char could give a negative index into kDigits.
    for (unsigned char byte : bytes) {
        if (!hex.empty()) hex += ' ';
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

// Both fields are hex in the exact form hex_of writes, upper case with single spaces, because
// expected is compared as text and input is compared with expected.
struct LossyCase {
    std::string_view input;
    std::string_view expected;
};

// Expected outputs are those of Python's bytes.decode("utf-8", "replace"),
// which substitutes maximal subparts as the Unicode Standard recommends.
constexpr LossyCase kLossyCases[] = {
    {"", ""},
    {"41", "41"},
    {"C3 28", "EF BF BD 28"},
    {"E2 82", "EF BF BD"},
    {"F0 9F 98 41", "EF BF BD 41"},
    {"ED A0 80", "EF BF BD EF BF BD EF BF BD"},
    {"C0 AF", "EF BF BD EF BF BD"},
    {"80", "EF BF BD"},
    {"80 80 80", "EF BF BD EF BF BD EF BF BD"},
    {"BF", "EF BF BD"},
    {"C1 BF", "EF BF BD EF BF BD"},
    {"C2", "EF BF BD"},
    {"C2 41", "EF BF BD 41"},
    {"C2 C2 A9", "EF BF BD C2 A9"},
    {"E0 80 80", "EF BF BD EF BF BD EF BF BD"},
    {"E0 9F BF", "EF BF BD EF BF BD EF BF BD"},
    {"E0 A0 80", "E0 A0 80"},
    {"E0 A0", "EF BF BD"},
    {"E0 A0 41", "EF BF BD 41"},
    {"EC BF BF", "EC BF BF"},
    {"ED 9F BF", "ED 9F BF"},
    {"ED BF BF", "EF BF BD EF BF BD EF BF BD"},
    {"EE 80 80", "EE 80 80"},
    {"EF BF BF", "EF BF BF"},
    {"EF BF", "EF BF BD"},
    {"F0 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F0 8F BF BF", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F0 90 80 80", "F0 90 80 80"},
    {"F0 90 80", "EF BF BD"},
    {"F0 90 41", "EF BF BD 41"},
    {"F1 80 80 80", "F1 80 80 80"},
    {"F3 BF BF BF", "F3 BF BF BF"},
    {"F4 8F BF BF", "F4 8F BF BF"},
    {"F4 90 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F5 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F7 BF BF BF", "EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"F8 88 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"FC 84 80 80 80 80", "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"FE", "EF BF BD"},
    {"FF", "EF BF BD"},
    {"FE FF", "EF BF BD EF BF BD"},
    {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64",
     "61 EF BF BD EF BF BD EF BF BD 62 EF BF BD 63 EF BF BD EF BF BD 64"},
    {"C0 AF E0 80 BF F0 81 82 41",
     "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD 41"},
    {"ED A0 80 ED B0 80", "EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD EF BF BD"},
    {"48 C3 A9 E2 82 AC F0 9F 98 80", "48 C3 A9 E2 82 AC F0 9F 98 80"},
    {"EF BB BF 41", "EF BB BF 41"},
    {"00 7F", "00 7F"},
    {"F4", "EF BF BD"},
    {"F4 8F", "EF BF BD"},
    {"F4 8F BF", "EF BF BD"},
    {"E1 80 E1 80 80", "EF BF BD E1 80 80"},
    {"C2 80 C2", "C2 80 EF BF BD"},
};

TEST(LossyText, MatchesReferenceDecoder) {
    for (const LossyCase& c : kLossyCases) {
        SCOPED_TRACE(c.input);
        const std::string input = bytes_of(c.input);
        // For "E2 82" the two bytes form one cut-off sequence and give one EF BF BD, while "C0 AF"
        // gives two, since C0 cannot start a sequence and AF is then judged alone.
        EXPECT_EQ(hex_of(lossy_text(input)), c.expected);
        // Only well-formed input comes back unchanged.
        EXPECT_EQ(is_utf8(input), c.input == c.expected);
    }
}

TEST(LossyText, WellFormedInputKeepsItsBuffer) {
    // Long enough to live outside the small-string buffer, so that a copy
    // would show as a different address.
    std::string input(200, 'a');
    // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point.
    input += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    // The copy and the address must both be taken before the move, after which input no longer has
    // a known value.
    const std::string expected = input;
    const char* const storage = input.data();
    const std::string text = lossy_text(std::move(input));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.data(), storage);
}

TEST(LossyText, RepairsOnlyTheIllFormedPartsOfLongInput) {
    std::string input(100, 'x');
    // A three-byte sequence without its last byte. The 'y' that follows is not part of it and must
    // survive, so 202 bytes of input become 203.
    input += "\xE2\x82";
    input += std::string(100, 'y');
    std::string expected(100, 'x');
    expected += "\xEF\xBF\xBD";
    expected += std::string(100, 'y');
    EXPECT_EQ(lossy_text(input), expected);
}

// Well-formedness from the code point's value: a lead byte announces a
// length, the rest are 10xxxxxx, and the value must be a scalar value that
// needs exactly that length.
bool well_formed_by_value(std::string_view bytes) {
    // at is the start of the next sequence. Each accepted sequence moves it on by at least one
    // byte, so the loop ends, and an empty string counts as well formed.
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        // The mask tests the length bits and the rest of the lead starts the value. A continuation
        // byte (80 to BF) or a lead from F8 up fits no branch and is refused.
        if (lead < 0x80) { length = 1; value = lead; }
        else if ((lead & 0xE0) == 0xC0) { length = 2; value = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; value = lead & 0x07; }
        else return false;
        // Checked before the inner loop reads ahead, so a sequence cut off by the end of the
        // string is refused without reading past it.
        if (at + length > bytes.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(bytes[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        // Indexed by length; slot 0 is a filler. C0 AF decodes to 0x2F, below the 0x80 that two
        // bytes require, so it is overlong and refused.
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // F4 90 80 80 decodes to 0x110000, just past the upper limit.
        if (value < kSmallest[length] || value > 0x10FFFF) return false;
        // Surrogates are not scalar values: ED A0 80 decodes to 0xD800 and is refused here.
        if (value >= 0xD800 && value <= 0xDFFF) return false;
        at += length;
    }
    return true;
}

TEST(IsUtf8, AgreesWithValueRuleOnAllShortSequences) {
    // Every one- and two-byte string, every three-byte string, and four-byte
    // strings with each lead and second byte and boundary values after them.
    for (unsigned a = 0; a < 256; ++a) {
        // The braces make a string of one char, which also works for the zero byte.
        const std::string one{static_cast<char>(a)};
        // ASSERT ends the test at the first disagreement, which matters with more than 16 million
        // strings to compare.
        ASSERT_EQ(is_utf8(one), well_formed_by_value(one)) << hex_of(one);
        for (unsigned b = 0; b < 256; ++b) {
            const std::string two = one + static_cast<char>(b);
            ASSERT_EQ(is_utf8(two), well_formed_by_value(two)) << hex_of(two);
            for (unsigned c = 0; c < 256; ++c) {
                const std::string three = two + static_cast<char>(c);
                ASSERT_EQ(is_utf8(three), well_formed_by_value(three)) << hex_of(three);
            }
        }
    }
    // The values sit on both sides of the edges where a rule changes, such as 7F and 80 or BF and
    // C0 for continuation bytes.
    constexpr unsigned char kBoundaries[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                             0x9F, 0xA0, 0xBF, 0xC0, 0xF4, 0xFF};
    // Leads F5 to FF are included although none can start a valid sequence. The loops make 16 *
    // 256 * 12 * 12 = 589,824 strings.
    for (unsigned a = 0xF0; a < 0x100; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned char c : kBoundaries) {
                for (unsigned char d : kBoundaries) {
                    const std::string four{static_cast<char>(a), static_cast<char>(b),
                                           static_cast<char>(c), static_cast<char>(d)};
                    ASSERT_EQ(is_utf8(four), well_formed_by_value(four)) << hex_of(four);
                }
            }
        }
    }
}

// The name appears in the trace of a failure, since the input itself may hold unprintable bytes.
struct QuotedCase {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
};

using namespace std::string_view_literals;

const QuotedCase kQuotedCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain ASCII", "/tmp/quibor_upgrade.sh ok ~"sv, R"("/tmp/quibor_upgrade.sh ok ~")"sv},
    {"named controls", "\0\t\n\r"sv, R"("\0\t\n\r")"sv},
    {"quotes and backslash", "say \"it's\" \\"sv, R"("say \"it\'s\" \\")"sv},
    {"other controls", "\x01\x1b\x1f"sv, R"("\u{1}\u{1b}\u{1f}")"sv},
    {"delete", "a\x7f"sv, R"("a\u{7f}")"sv},
    {"line feed and invalid byte", "\n\xFF"sv, R"("\n\xFF")"sv},
    {"each byte of an ill-formed subpart", "\xE2\x82"sv, R"("\xE2\x82")"sv},
    {"encoded surrogate", "\xED\xA0\x80"sv, R"("\xED\xA0\x80")"sv},
    {"overlong slash", "\xC0\xAF"sv, R"("\xC0\xAF")"sv},
    {"byte after a broken sequence read afresh", "\xF0\x9F\x98" "A"sv, R"("\xF0\x9F\x98A")"sv},
    {"printable non-ASCII", "caf\xC3\xA9 \xE4\xB8\xAD \xE2\x82\xAC"sv,
     "\"caf\xC3\xA9 \xE4\xB8\xAD \xE2\x82\xAC\""sv},
    {"four-byte printable", "\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv},
    {"replacement character", "\xEF\xBF\xBD"sv, "\"\xEF\xBF\xBD\""sv},
    {"combining acute accent", "e\xCC\x81"sv, R"("e\u{301}")"sv},
    {"C1 control", "\xC2\x85"sv, R"("\u{85}")"sv},
    {"no-break space", "\xC2\xA0"sv, R"("\u{a0}")"sv},
    {"soft hyphen", "\xC2\xAD"sv, R"("\u{ad}")"sv},
    {"zero-width space", "\xE2\x80\x8B"sv, R"("\u{200b}")"sv},
    {"right-to-left override", "\xE2\x80\xAE"sv, R"("\u{202e}")"sv},
    {"byte order mark", "\xEF\xBB\xBF"sv, R"("\u{feff}")"sv},
    {"variation selector", "\xEF\xB8\x8F"sv, R"("\u{fe0f}")"sv},
    {"private use", "\xEE\x80\x80"sv, R"("\u{e000}")"sv},
    {"noncharacter", "\xEF\xBF\xBF"sv, R"("\u{ffff}")"sv},
    {"tag character", "\xF3\xA0\x80\x81"sv, R"("\u{e0001}")"sv},
    {"last code point", "\xF4\x8F\xBF\xBF"sv, R"("\u{10ffff}")"sv},
};

TEST(QuotedForm, EscapesByCharacterClass) {
    for (const QuotedCase& c : kQuotedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted_form(c.input), c.expected);
    }
}

}  // namespace
}  // namespace quibor::host
