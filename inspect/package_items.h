// Finding the items and keys of a package file through its index note
// (format/package_index.h).
#pragma once

#include <array>
#include <expected>
#include <string>

#include "format/package_index.h"
#include "format/scramble.h"
#include "inspect/elf_image.h"
#include "inspect/package_file.h"

namespace quibor::inspect {

struct PackageItems {
    ElfImage elf;
    std::array<Region, format::index::entry_count> items;  // by format::index::Entry, each inside the file
    Region operator[](format::index::Entry entry) const { return items[entry]; }
    pack::Key digest_key{};
    pack::Key script_key{};
};

// The refusal's reason is why `file` is not a quibor package: not ELF, no
// index, an index of another version, or an item that lies outside the file.
[[nodiscard]] std::expected<PackageItems, Refusal> locate_items(const PackageFile& file);

}  // namespace quibor::inspect
