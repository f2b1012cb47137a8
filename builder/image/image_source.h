// The generated part of a package executable linked with --cxx: one
// assembler source that defines the item table and the items and keys it
// points to (format/item_table.h), with the item bytes pulled in by .incbin
// from files beside it. Assembles for x86-64, AArch64 and 32-bit Arm alike.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "format/failure.h"
#include "builder/files/files.h"
#include "format/scramble.h"

namespace quibor::pack {

struct FileItem {
    std::string path;
    std::uint64_t size = 0;
};

struct ImageItems {
    std::string digest_item;
    std::string script_item;
    std::string payload_item;
    // The payload can be too large to hold: when set, its item is the bytes
    // of this file and payload_item is not used.
    std::optional<FileItem> payload_file;
    std::string build_info;
    Key digest_key{};
    Key script_key{};
};

// The assembler text for `items`, whose bytes lie in `dir` under the names
// that write_image_source uses.
std::string image_assembly(const ImageItems& items, const std::string& dir);

// Writes the item files and the source into `dir`; gives the source's path.
[[nodiscard]] std::expected<std::string, Failure> write_image_source(const ImageItems& items, const TempDir& dir);

}  // namespace quibor::pack
