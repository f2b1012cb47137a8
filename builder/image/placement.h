// Writing a package without a compiler: the items and keys go into the item
// section that a prebuilt runner reserves last in its file and address space
// (format/item_table.h, cmake/item_segment.ld). The section, its PT_LOAD
// segment and the table grow by the items; whatever the file holds after the
// section (the section names and headers, nothing that is loaded) moves
// behind them. Nothing else of the runner changes, so the same runner and
// inputs give the same bytes on any build host.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "builder/image/image_source.h"
#include "format/failure.h"
#include "format/item_table.h"

namespace quibor::pack {

// Where the item section of an ELF executable lies, as its headers say.
struct ItemSection {
    bool is64 = false;
    std::uint64_t offset = 0;  // of the section and its segment in the file
    std::uint64_t size = 0;
    std::uint64_t vaddr = 0;
};

// The item section of `elf`, which must be the last PT_LOAD segment (read-only,
// all of it in the file) and its section, starting with a well-formed table;
// `what` names the file in messages. With `empty`, the table must be the
// runner's reserved one, and nothing that is loaded may lie after it.
[[nodiscard]] std::expected<ItemSection, Failure> find_item_section(std::string_view elf, const std::string& what,
                                                                    bool empty);

// Whether the package file at `path` (made by `what`) has its item section
// as the last segment with a well-formed table, as the runner and
// quibor-inspect need it. The file is mapped, not read.
[[nodiscard]] std::expected<void, Failure> check_item_segment(const std::string& path, const std::string& what);

// The table and items as they lie in the section: the table, then each item
// in the order of format::items::Entry at a multiple of item_alignment.
format::items::Table lay_out(const ImageItems& items);

// Writes the package built from the prebuilt runner at `runner` and `items`
// to the new file `output`.
[[nodiscard]] std::expected<void, Failure> place_items(const std::string& runner, const ImageItems& items,
                                                       const std::string& output);

}  // namespace quibor::pack
