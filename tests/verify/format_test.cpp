// The signature trailer and the key files, byte by byte, against layouts
// written out here rather than derived from the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/signature.h"

namespace quibor::format {
namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

const KeyId kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

Signature counting_signature() {
    Signature signature;
    for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<unsigned char>(0xc0 + i);
    return signature;
}

TEST(SignatureTrailer, IsMagicVersionKeyIdLittleEndianLengthAndSignature) {
    const TrailerBytes bytes = encode_trailer({kId, 0x0102030405060708, counting_signature()});
    std::string expected("QBSIG\0\x01\x00", 8);
    expected += "\x01\x23\x45\x67\x89\xab\xcd\xef";
    expected += "\x08\x07\x06\x05\x04\x03\x02\x01";
    for (int i = 0; i < 64; ++i) expected += static_cast<char>(0xc0 + i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
    EXPECT_EQ(kSignedTrailerSize, 24u);
    EXPECT_EQ(signed_length(1000), 936u);
}

struct TrailerCase {
    std::string name;
    std::uint64_t file_size;
    std::size_t change_at;  // kTrailerSize: unchanged
    unsigned char new_value;
    std::size_t tail_size;  // of the tail handed over
    TrailerState expected;
};

void PrintTo(const TrailerCase& c, std::ostream* out) { *out << c.name; }

class ReadTrailer : public ::testing::TestWithParam<TrailerCase> {};

// Each case starts from the trailer of a 1000-byte file (912 bytes unsigned).
TEST_P(ReadTrailer, TellsUnsignedDamagedAndSigned) {
    const TrailerCase& c = GetParam();
    TrailerBytes tail = encode_trailer({kId, 912, counting_signature()});
    if (c.change_at < tail.size()) tail[c.change_at] = c.new_value;
    const std::size_t offered = std::min(c.tail_size, tail.size());
    const TrailerReading reading = read_trailer(std::span(tail.data() + tail.size() - offered, offered), c.file_size);
    EXPECT_EQ(reading.state, c.expected);
    EXPECT_EQ(reading.damage.empty(), c.expected != TrailerState::kDamaged);
    if (c.expected == TrailerState::kSigned) {
        EXPECT_EQ(reading.trailer.unsigned_size, 912u);
        EXPECT_EQ(encode_trailer(reading.trailer), tail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTrailer,
    ::testing::Values(
        TrailerCase{"Intact", 1000, kTrailerSize, 0, 88, TrailerState::kSigned},
        TrailerCase{"FirstMagicByte", 1000, 0, 'q', 88, TrailerState::kUnsigned},
        TrailerCase{"MagicNul", 1000, 5, '!', 88, TrailerState::kUnsigned},
        TrailerCase{"VersionTwo", 1000, 6, 2, 88, TrailerState::kDamaged},
        TrailerCase{"VersionZero", 1000, 6, 0, 88, TrailerState::kDamaged},
        TrailerCase{"VersionHighByte", 1000, 7, 1, 88, TrailerState::kDamaged},
        TrailerCase{"LengthOneShort", 1000, 16, 0x8f, 88, TrailerState::kDamaged},
        TrailerCase{"LengthOneLong", 1000, 16, 0x91, 88, TrailerState::kDamaged},
        TrailerCase{"LengthTopByte", 1000, 23, 0x80, 88, TrailerState::kDamaged},
        TrailerCase{"FileLongerThanLength", 1001, kTrailerSize, 0, 88, TrailerState::kDamaged},
        TrailerCase{"KeyIdIsNotChecked", 1000, 8, 0, 88, TrailerState::kSigned},
        TrailerCase{"SignatureIsNotChecked", 1000, 87, 0, 88, TrailerState::kSigned},
        TrailerCase{"ShortTail", 1000, kTrailerSize, 0, 87, TrailerState::kUnsigned},
        TrailerCase{"FileShorterThanATrailer", 87, kTrailerSize, 0, 87, TrailerState::kUnsigned}),
    [](const ::testing::TestParamInfo<TrailerCase>& info) { return info.param.name; });

TEST(SignatureTrailer, OfAnEmptyUnsignedFileIsSigned) {
    const TrailerBytes tail = encode_trailer({kId, 0, counting_signature()});
    EXPECT_EQ(read_trailer(tail, kTrailerSize).state, TrailerState::kSigned);
}

TEST(KeyIdText, IsSixteenLowerCaseHexDigits) {
    EXPECT_EQ(key_id_text(kId).view(), "0123456789abcdef");
    EXPECT_EQ(key_id_text(KeyId{0xff, 0, 0x0a, 0xa0, 0, 0, 0, 0x10}).view(), "ff000aa000000010");
    std::array<unsigned char, kSha256Size> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(0x10 + i);
    EXPECT_EQ(key_id_text(key_id_from_digest(digest)).view(), "1011121314151617");
}

// The public key of RFC 8032's first test vector, and its SubjectPublicKeyInfo in base64.
constexpr std::string_view kRfcKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcKeyBase64 = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

PublicKey rfc_key() {
    PublicKey key;
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(std::stoi(std::string(kRfcKeyHex.substr(2 * i, 2)), nullptr, 16));
    return key;
}

std::string pem(std::string_view body) {
    return "-----BEGIN PUBLIC KEY-----\n" + std::string(body) + "\n-----END PUBLIC KEY-----\n";
}

struct KeyFileCase {
    std::string name;
    std::string file;
    std::optional<KeyFileError> error;  // nothing: the RFC key
};

void PrintTo(const KeyFileCase& c, std::ostream* out) { *out << c.name; }

class ParsePublicKey : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(ParsePublicKey, ReadsPemAndRawKeysAndNothingElse) {
    const KeyFileCase& c = GetParam();
    const auto key = parse_public_key(bytes_of(c.file));
    if (!c.error) {
        ASSERT_TRUE(key.has_value()) << describe(key.error());
        EXPECT_EQ(*key, rfc_key());
    } else {
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), *c.error) << describe(key.error());
    }
}

std::string raw_rfc_key() {
    const PublicKey key = rfc_key();
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string kPem = pem(kRfcKeyBase64);

INSTANTIATE_TEST_SUITE_P(
    Cases, ParsePublicKey,
    ::testing::Values(
        KeyFileCase{"Raw", raw_rfc_key(), std::nullopt},
        KeyFileCase{"RawOneByteShort", raw_rfc_key().substr(1), KeyFileError::kNotAKeyFile},
        KeyFileCase{"RawOneByteLong", raw_rfc_key() + "\n", KeyFileError::kNotAKeyFile},
        KeyFileCase{"Empty", "", KeyFileError::kNotAKeyFile},
        KeyFileCase{"Text", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\n", KeyFileError::kNotAKeyFile},
        KeyFileCase{"Pem", kPem, std::nullopt},
        KeyFileCase{"PemCrLf", replaced(replaced(kPem, "-\n", "-\r\n"), "=\n", "=\r\n"), std::nullopt},
        KeyFileCase{"PemWithoutFinalLineFeed", kPem.substr(0, kPem.size() - 1), std::nullopt},
        KeyFileCase{"PemAfterBlankLines", "\n\n  " + kPem + "\n\n", std::nullopt},
        KeyFileCase{"PemBodyOverLines", pem(replaced(std::string(kRfcKeyBase64), "S/7T", "S/\n7T")), std::nullopt},
        KeyFileCase{"PemTooLong", kPem + std::string(kMaxKeyFileSize, '\n'), KeyFileError::kNotAKeyFile},
        KeyFileCase{"PrivateKey",
                    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIE00h5a2hxbwOtcmXiBBfVNFzahk8y6O7hoxv09xf32U\n"
                    "-----END PRIVATE KEY-----\n",
                    KeyFileError::kNotPublicKey},
        KeyFileCase{"Certificate", replaced(replaced(kPem, "PUBLIC KEY", "CERTIFICATE"), "PUBLIC KEY", "CERTIFICATE"),
                    KeyFileError::kNotPublicKey},
        KeyFileCase{"X25519Key", pem("MCowBQYDK2VuAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="),
                    KeyFileError::kNotEd25519},
        KeyFileCase{"KeyWithAnExtraByte", pem("MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA"),
                    KeyFileError::kNotEd25519},
        KeyFileCase{"NoEndLine", replaced(kPem, "-----END PUBLIC KEY-----", ""), KeyFileError::kMalformedPem},
        KeyFileCase{"EndLineInsideALine", replaced(kPem, "=\n-----END", "=-----END"), KeyFileError::kMalformedPem},
        KeyFileCase{"BeginLineRunsOn", replaced(kPem, "KEY-----\n", "KEY-----"), KeyFileError::kMalformedPem},
        KeyFileCase{"TextAfterEndLine", kPem + "more\n", KeyFileError::kMalformedPem},
        KeyFileCase{"ForeignCharacter", pem(replaced(std::string(kRfcKeyBase64), "S/7T", "S*7T")),
                    KeyFileError::kMalformedPem},
        KeyFileCase{"PaddingMissing", pem(kRfcKeyBase64.substr(0, kRfcKeyBase64.size() - 1)),
                    KeyFileError::kMalformedPem},
        KeyFileCase{"PaddingDoubled", pem(std::string(kRfcKeyBase64) + "="), KeyFileError::kMalformedPem},
        KeyFileCase{"PaddingInside", pem(replaced(std::string(kRfcKeyBase64), "MCow", "MC==")),
                    KeyFileError::kMalformedPem},
        KeyFileCase{"BitsLeftOverByPadding", pem(replaced(std::string(kRfcKeyBase64), "URo=", "URp=")),
                    KeyFileError::kMalformedPem},
        KeyFileCase{"EmptyBody", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", KeyFileError::kMalformedPem}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quibor::format
