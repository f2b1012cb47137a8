// The payload's tar archive written from an application tree: GNU format,
// quibor_app/ first, then every entry in byte-wise order of its name, owner
// and group 0 with empty names, modes as on disk, modification times clamped
// to SOURCE_DATE_EPOCH when it is given. Same tree, same archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "package/error.h"

namespace quibor::pack {

struct Archive {
    std::string bytes;
    std::size_t members = 0;
};

[[nodiscard]] std::expected<Archive, Failure> archive_tree(const std::string& dir,
                                                           std::optional<std::uint64_t> mtime_limit);

}  // namespace quibor::pack
