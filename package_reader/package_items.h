// Finding the items and keys of a package file through its index note
// (image/package_index.h).
#pragma once

#include <array>
#include <expected>
#include <string>

#include "image/package_index.h"
#include "package/scramble.h"
#include "package_reader/elf_image.h"
#include "package_reader/package_file.h"

namespace quibor::inspect {

struct PackageItems {
    ElfImage elf;
    std::array<Region, image::index::entry_count> items;  // by image::index::Entry, each inside the file
    Region operator[](image::index::Entry entry) const { return items[entry]; }
    pack::Key digest_key{};
    pack::Key script_key{};
};

// The refusal's reason is why `file` is not a quibor package: not ELF, no
// index, an index of another version, or an item that lies outside the file.
[[nodiscard]] std::expected<PackageItems, Refusal> locate_items(const PackageFile& file);

}  // namespace quibor::inspect
