/*
 * Checks the parsing of keys and digests, the XOR scrambling of both package items, SHA-256 and
 * the search for ill-formed UTF-8 by direct calls, without building a package. Expected values are
 * mostly literals worked out by hand or known answers, and the rest are round trips or comparisons
 * of two ways to the same result. The tests share just one constant key and can run in any order.
 */
#include <gtest/gtest.h>

#include "format/scramble.h"
#include "common/sha256.h"
#include "builder/image/keys.h"

namespace quibor::pack {
namespace {

// The same bytes as the text 0123456789abcdef. All eight differ, so using the wrong key byte
// changes the result.
const Key key_a{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(PackHex, ParsesExactLengthInEitherCase) {
    EXPECT_EQ(parse_key("0123456789abcdef"), key_a);
    EXPECT_EQ(parse_key("0123456789ABCDEF"), key_a);
    auto digest = parse_digest(std::string(64, 'f'));
    ASSERT_TRUE(digest);
    for (auto byte : *digest) EXPECT_EQ(byte, 0xff);
}

// The last four strings have the right 16 characters and must fail on their content. A lenient
// number parser would take the 0x prefix or the leading space.
TEST(PackHex, RejectsWrongLengthOrNonDigits) {
    for (std::string_view bad : {"", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "0x23456789abcdef",
                                 " 123456789abcdef", "0123456789abcde\n"})
        EXPECT_FALSE(parse_key(bad)) << '"' << bad << '"';
    EXPECT_FALSE(parse_digest(std::string(63, '0')));
    EXPECT_FALSE(parse_digest(std::string(65, '0')));
    // 64 characters, the right length, so the refusal has to come from the final z.
    EXPECT_FALSE(parse_digest(std::string(62, '0') + "0z"));
}

// The 8-byte key is repeated over the 32-byte digest, which gives 64 hex digits.
TEST(PackScramble, DigestItemIsDigestXorKeyInLowerCaseHex) {
    Digest zero{};
    // A zero digest shows the key itself, four times over.
    EXPECT_EQ(scramble_digest(zero, key_a), std::string("0123456789abcdef0123456789abcdef") +
                                                "0123456789abcdef0123456789abcdef");
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
    Key ones{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::string item = scramble_digest(digest, ones);
    EXPECT_EQ(item.substr(0, 8), "fffefdfc");  // 0x00 ^ 0xff, 0x01 ^ 0xff, ...
    EXPECT_EQ(item.substr(62), "e0");          // 0x1f ^ 0xff
}

// The result is the digest as lower-case hex text, not as bytes, and is the same when the item is
// in upper case.
TEST(PackScramble, DescramblingGivesTheDigestBack) {
    Digest digest = sha256("abc");
    std::string item = scramble_digest(digest, key_a);
    EXPECT_EQ(descramble_digest(item, key_a), to_hex(digest));
    std::string upper = item;
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(descramble_digest(upper, key_a), to_hex(digest));
}

TEST(PackScramble, DescramblingEdgeCases) {
    struct Case {
        std::string item;
        std::optional<std::string> text;
    };
    // An empty text and nullopt are different answers: an incomplete last byte is dropped, while a
    // character that isn't a hex digit rejects the whole item. In the 18-digit row the ninth byte,
    // 0x01, meets key byte 0 again and gives 00. The literal with \x80 is split so that the 0
    // isn't read as part of the escape.
    const Case cases[] = {
        {"", ""},
        {"0", ""},                // a lone digit never completes a byte
        {"00", "01"},             // key byte 0 is 0x01
        {"000", "01"},
        {"0123456789abcdef01", std::string(18, '0')},  // the key cursor wraps after 8 bytes
        {"0g", std::nullopt},
        {" 0", std::nullopt},
        {"00\n", std::nullopt},
        {"\x80" "0", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(descramble_digest(c.item, key_a), c.text) << '"' << c.item << '"';
}

TEST(PackScramble, ScriptItemIsXorWithRepeatingKeyAndItsOwnInverse) {
    std::string script = "#!/bin/sh\necho hi\n";
    std::string item = xor_with_key(script, key_a);
    ASSERT_EQ(item.size(), script.size());
    // The script has 18 bytes, so the key starts over twice and bytes 16 and 17 use key bytes 0
    // and 1.
    for (std::size_t i = 0; i < script.size(); ++i)
        EXPECT_EQ(static_cast<std::uint8_t>(item[i]), static_cast<std::uint8_t>(script[i]) ^ key_a[i % 8]) << i;
    EXPECT_EQ(xor_with_key(item, key_a), script);
    EXPECT_EQ(xor_with_key("", key_a), "");
}

TEST(PackDigest, Sha256KnownValues) {
    EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PackDigest, RandomKeysDiffer) {
    auto a = random_key();
    auto b = random_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);  // 2^-64 chance of a false failure
}

// The result is the offset where the bad sequence starts, not that of the byte that spoils it: e2
// 28 a1 gives 0 although 28 is the wrong byte.
TEST(PackUtf8, FindsTheFirstIllFormedSequence) {
    struct Case {
        std::string_view bytes;
        std::optional<std::size_t> bad;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii\n", std::nullopt},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},  // ü ß € 😀
        {"\xef\xbb\xbf#!/bin/sh", std::nullopt},                              // byte order mark
        {"a\x80", 1},                                                         // lone continuation
        {"ab\xc0\xaf", 2},                                                    // overlong '/'
        {"\xc1\xbf", 0},                                                      // overlong
        {"\xe0\x80\xaf", 0},                                                  // overlong 3-byte
        {"x\xed\xa0\x80", 1},                                                 // surrogate
        {"\xf4\x90\x80\x80", 0},                                              // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"ok\xe2\x82", 2},                                                    // cut short
        {"\xc3", 0},
        {"\xe2\x28\xa1", 0},                                                  // bad second byte
        {"\xf0\x9f\x98\x28", 0},                                              // bad last byte
        {"\xff", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(first_ill_formed_utf8(c.bytes), c.bad) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quibor::pack

namespace quibor::pack {
namespace {

TEST(PackScramble, Sha256InPiecesIsTheSha256OfTheWhole) {
    std::string data;
    // i * 7 alone would repeat every 256 bytes; adding i / 256 shifts each such block by one, so
    // neighbouring blocks differ.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7 + i / 256);
    // SHA-256 works on 64-byte blocks. Pieces of 63 and 4097 bytes keep moving across the block
    // boundary, 64 meets it exactly, and the last size passes everything in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4097}, data.size()}) {
        Sha256 hash;
        // substr shortens the last piece: with 63 bytes a piece, 19 remain at the end.
        for (std::size_t at = 0; at < data.size(); at += piece) hash.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(hash.finish(), sha256(data)) << piece;
    }
    // Finishing without any update must equal the hash of empty input.
    EXPECT_EQ(to_hex(Sha256().finish()), to_hex(sha256("")));
}

}  // namespace
}  // namespace quibor::pack
