// Read-only views of the items and keys embedded in a package executable.
//
// Every item is reached through the package's item table (format/item_table.h),
// at the start of the read-only segment the link places last: one start and
// one length each, fixed when the package was built. The runner never
// searches for an item and never reads one from a file; a table that breaks
// its rules is a fatal failure before any item is used.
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
