// Finding the items and keys of a package file through its item table
// (format/item_table.h), at the start of its last PT_LOAD segment: the one
// the runner reads its items through.
#pragma once

#include <array>
#include <expected>
#include <string>

#include "format/item_table.h"
#include "format/scramble.h"
#include "examine/elf_image.h"
#include "examine/package_file.h"

namespace quibor::inspect {

namespace index = format::items;

struct PackageItems {
    ElfImage elf;
    std::array<Region, index::entry_count> items;  // by format::items::Entry, each inside the file
    Region operator[](index::Entry entry) const { return items[entry]; }
    pack::Key digest_key{};
    pack::Key script_key{};
};

// The refusal's reason is why `file` is not a quibor package: not ELF, no
// item table, a table of another version or one that breaks its rules, or an
// item that lies outside the file.
[[nodiscard]] std::expected<PackageItems, Refusal> locate_items(const PackageFile& file);

}  // namespace quibor::inspect
