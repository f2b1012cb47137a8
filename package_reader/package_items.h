// Finding the items and keys of a package file through its index note
// (image/package_index.h).
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "image/package_index.h"
#include "package/scramble.h"
#include "package_reader/elf_image.h"

namespace quibor::inspect {

struct PackageItems {
    ElfImage elf;
    std::array<std::string_view, image::index::entry_count> items;  // by image::index::Entry
    std::string_view operator[](image::index::Entry entry) const { return items[entry]; }
    // digest_key or script_key, whose length locate_items has checked.
    pack::Key key(image::index::Entry entry) const;
};

// The error is the reason `file` is not a quibor package: not ELF, no index,
// an index of another version, or an item that lies outside the file.
[[nodiscard]] std::expected<PackageItems, std::string> locate_items(std::string_view file);

}  // namespace quibor::inspect
