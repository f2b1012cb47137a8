// The signature trailer and public key files (format/signature.h) against
// the rules written out here. The first input byte chooses: even, a trailer
// (bytes 1-2 the file size, little-endian, the rest its tail; bit 1 set
// puts the right length in, so that signed trailers are reached); odd, a
// key file (the rest).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/signature.h"
#include "reference_utf8.h"

namespace {

using namespace quibor::format;

// Packs three bytes at a time into 24 bits and cuts them into four 6-bit digits; missing bytes
// count as zero bits and their digits become '='. The single byte 0x4D gives the group 0x4D0000,
// digits 19 and 16, so "TQ==". No line breaks are put in, so the result compares directly with a
// body stripped of white space.
std::string base64(std::string_view bytes) {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[group >> 18 & 63];
        text += alphabet[group >> 12 & 63];
        text += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Works out the expected state from the raw bytes alone, then holds read_trailer to it. The
// claimed file size is independent of how many tail bytes follow, so short tails and sizes below
// kTrailerSize occur too.
void check_trailer(std::string_view input, std::string_view all, bool fix_length) {
    if (input.size() < 2) return;
    const std::uint64_t file_size = static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8;
    std::string tail(input.substr(2, kTrailerSize));
    // Both size conditions must hold first: they keep the subtraction from wrapping and the writes
    // to bytes 16 to 23 inside the tail.
    if (fix_length && tail.size() == kTrailerSize && file_size >= kTrailerSize)
        for (int i = 0; i < 8; ++i) tail[16 + i] = static_cast<char>((file_size - kTrailerSize) >> (8 * i));
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    const TrailerReading reading = read_trailer(std::span(bytes, tail.size()), file_size);

    TrailerState expected = TrailerState::kUnsigned;
    // The view's length of 6 is explicit because the magic ends in a NUL, which a plain literal
    // conversion would drop. Without the magic the file is unsigned; with it, a wrong version or
    // length makes it damaged.
    if (file_size >= kTrailerSize && tail.size() == kTrailerSize && tail.starts_with(std::string_view("QBSIG\0", 6))) {
        std::uint64_t length = 0;
        // Little-endian, so the loop starts at the top byte, 23, and shifts down to 16.
        for (int i = 7; i >= 0; --i) length = length << 8 | bytes[16 + i];
        const bool version_one = bytes[6] == 1 && bytes[7] == 0;
        expected = version_one && length == file_size - kTrailerSize ? TrailerState::kSigned : TrailerState::kDamaged;
    }
    QUIBOR_FUZZ_CHECK(reading.state == expected, all);
    QUIBOR_FUZZ_CHECK(reading.damage.empty() == (expected != TrailerState::kDamaged), all);
    if (expected == TrailerState::kSigned) {
        // Bytes 8 to 15 play no part in the expected state, yet they too must survive reading and
        // encoding unchanged.
        const TrailerBytes again = encode_trailer(reading.trailer);
        QUIBOR_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(again.data()), again.size()) == tail, all);
        QUIBOR_FUZZ_CHECK(signed_length(file_size) == file_size - kSignatureSize, all);
    }
}

void check_key_file(std::string_view file, std::string_view all) {
    const auto key = parse_public_key(std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
    // Exactly kPublicKeySize bytes are a raw key whatever they contain, so this case comes before
    // any look at PEM.
    if (file.size() == kPublicKeySize) {
        QUIBOR_FUZZ_CHECK(key.has_value(), all);
        QUIBOR_FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()) == file, all);
        return;
    }
    // A refusal only has to describe itself; the rules below bind accepted files.
    if (!key) {
        QUIBOR_FUZZ_CHECK(!describe(key.error()).empty(), all);
        return;
    }
    // Accepted PEM: one BEGIN line, then exactly the one base64 text of the
    // key's SubjectPublicKeyInfo with white space anywhere, then the END line.
    constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----";
    constexpr std::string_view end = "-----END PUBLIC KEY-----";
    std::string_view text = file;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    QUIBOR_FUZZ_CHECK(text.starts_with(begin), all);
    text.remove_prefix(begin.size());
    QUIBOR_FUZZ_CHECK(text.starts_with("\n") || text.starts_with("\r\n"), all);
    const std::size_t at = text.find(end);
    // Index at - 1 is valid: the text now starts with a line break and the END line with '-', so
    // at is at least 1.
    QUIBOR_FUZZ_CHECK(at != std::string_view::npos && text[at - 1] == '\n', all);
    for (char c : text.substr(at + end.size())) QUIBOR_FUZZ_CHECK(is_space(c), all);
    std::string body;
    for (char c : text.substr(0, at))
        if (!is_space(c)) body += c;
    std::string info(reinterpret_cast<const char*>(kEd25519InfoPrefix.data()), kEd25519InfoPrefix.size());
    info.append(reinterpret_cast<const char*>(key->data()), key->size());
    // Comparing with re-encoded text, not decoding the body, also rules out stray characters,
    // wrong padding and nonzero spare bits.
    QUIBOR_FUZZ_CHECK(body == base64(info), all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    // First byte 0 gives a trailer as it stands, 2 one with its length put right, 1 or 3 a key
    // file. The whole input goes along so that a failure prints it in full, choosing byte
    // included.
    if ((data[0] & 1) == 0) check_trailer(input.substr(1), input, (data[0] & 2) != 0);
    else check_key_file(input.substr(1), input);
    return 0;
}
