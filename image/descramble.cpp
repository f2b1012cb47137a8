/*
 * Undoes the scrambling of the digest and script items, which are XORed with a repeating
 * eight-byte key. decode_digest parses hexadecimal text and reports a bad digit through its return
 * value; descramble_digest wraps it and turns that failure into a message and a process exit.
 * descramble_script works on raw bytes, so no content can make it fail.
 */
#include "image/descramble.h"

#include <cstdint>

#include "host/messages.h"
#include "host/startup.h"

namespace quibor::image {
namespace {

int digit_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<std::string, InvalidDigestItem> decode_digest(std::string_view item, Key key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t digits = 0;
    std::uint8_t accumulator = 0;
    unsigned cursor = 0;
    std::string text;
    text.reserve(item.size());
    for (char character : item) {
        const int value = digit_value(static_cast<unsigned char>(character));
        if (value < 0) {
            return std::unexpected(InvalidDigestItem{});
        }
        ++digits;
        // Older digits shift out of the 8-bit accumulator, so after an even digit it holds exactly
        // the last two. Item "4a" with key byte 0x0f gives 0x4a ^ 0x0f = 0x45, written as "45".
        accumulator = static_cast<std::uint8_t>((accumulator << 4) | value);
        if (digits % 2 == 0) {
            const std::uint8_t byte = accumulator ^ key[cursor];
            cursor = (cursor + 1) & 7;
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        }
    }
    return text;
}

std::string descramble_digest(std::string_view item, Key key) {
    auto text = decode_digest(item, key);
    if (!text) {
        host::print_message({"Error, invalid sha256sum value: ", item, "\n"});
        // The dereference below relies on this call not returning, since text holds no value here.
        host::exit_process(1);
    }
    return std::move(*text);
}

std::string descramble_script(std::string_view item, Key key) {
    std::string bytes(item.size(), '\0');
    unsigned cursor = 0;
    for (std::size_t i = 0; i < item.size(); ++i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(item[i]) ^ key[cursor]);
        cursor = (cursor + 1) & 7;
    }
    return bytes;
}

}  // namespace quibor::image
