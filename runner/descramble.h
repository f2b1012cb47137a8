// The digest and the script of the running package, turned back into the
// digest text and the script bytes (the rules are format/scramble.h's).
#pragma once

#include <string>
#include <string_view>

#include "runner/items.h"

namespace quibor::image {

// The decoded digest, or the "invalid sha256sum value" message and status 1
// when the item holds a byte that is not a hexadecimal digit.
std::string descramble_digest(std::string_view item, Key key);

// Script byte i XOR key byte (i mod 8).
std::string descramble_script(std::string_view item, Key key);

}  // namespace quibor::image
