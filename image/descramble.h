// Turning the scrambled items back into the digest text and the script bytes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "image/items.h"

namespace quibor::image {

// The decoded digest: two lower-case hex digits per completed byte, each byte
// XORed with key byte (i mod 8). A trailing odd digit is dropped. Fails (with
// no value) on a byte that is not a hexadecimal digit.
struct InvalidDigestItem {};
std::expected<std::string, InvalidDigestItem> decode_digest(std::string_view item, Key key);

// decode_digest, or the "invalid sha256sum value" message and status 1.
std::string descramble_digest(std::string_view item, Key key);

// Script byte i XOR key byte (i mod 8).
std::string descramble_script(std::string_view item, Key key);

}  // namespace quibor::image
