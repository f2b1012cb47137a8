// Read-only views of the items and keys embedded in a package executable.
//
// A package build generates one assembler source that defines, for each item,
// a start symbol and an 8-byte size symbol (see builder/image/image_source.cpp):
//   quibor_digest_item / quibor_digest_item_size
//   quibor_script_item / quibor_script_item_size
//   quibor_payload_item / quibor_payload_item_size
//   quibor_build_info / quibor_build_info_size
//   quibor_digest_key, quibor_script_key (8 bytes each)
// The runner addresses every item by start and size; it never searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quibor::image {

using Key = std::span<const unsigned char, 8>;

std::string_view digest_item();
std::string_view script_item();
std::string_view payload_item();
std::string_view build_info_block();
Key digest_key();
Key script_key();

}  // namespace quibor::image
