// Digest and script descrambling against the rules written out here: the
// first 8 input bytes are the key, the rest the item.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "format/scramble.h"
#include "reference_utf8.h"

namespace {

int reference_digit(char c) {
    constexpr std::string_view lower = "0123456789abcdef";
    constexpr std::string_view upper = "0123456789ABCDEF";
    if (auto at = lower.find(c); at != std::string_view::npos) return static_cast<int>(at);
    if (auto at = upper.find(c); at != std::string_view::npos) return static_cast<int>(at);
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quibor;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::array<unsigned char, 8> key_bytes{};
    for (std::size_t i = 0; i < key_bytes.size() && i < size; ++i) key_bytes[i] = data[i];
    const format::KeyView key(key_bytes);
    const std::string_view item = input.substr(std::min<std::size_t>(size, 8));

    // Digest: byte i of the result is (digit 2i, digit 2i+1) XOR key[i mod 8];
    // an odd last digit is dropped; any non-digit fails the whole item.
    bool all_digits = true;
    std::string expected;
    for (std::size_t i = 0; i < item.size(); ++i) {
        if (reference_digit(item[i]) < 0) all_digits = false;
    }
    for (std::size_t i = 0; all_digits && i + 1 < item.size(); i += 2) {
        const unsigned value = static_cast<unsigned>(reference_digit(item[i]) * 16 + reference_digit(item[i + 1])) ^
                               key_bytes[(i / 2) % 8];
        constexpr char hex[] = "0123456789abcdef";
        expected += hex[value >> 4];
        expected += hex[value & 0xF];
    }
    const auto digest = format::descramble_digest(item, key);
    QUIBOR_FUZZ_CHECK(digest.has_value() == all_digits, input);
    if (digest) QUIBOR_FUZZ_CHECK(*digest == expected, input);

    // Script: a plain XOR with the repeating key, so applying it twice gives
    // the item back.
    const std::string script = format::xor_with_key(item, key);
    QUIBOR_FUZZ_CHECK(script.size() == item.size(), input);
    for (std::size_t i = 0; i < item.size(); ++i) {
        QUIBOR_FUZZ_CHECK(static_cast<unsigned char>(script[i]) ==
                              (static_cast<unsigned char>(item[i]) ^ key_bytes[i % 8]),
                          input);
    }
    QUIBOR_FUZZ_CHECK(format::xor_with_key(script, key) == item, input);
    return 0;
}
