// The payload's tar archive written from an application tree: GNU format,
// quibor_app/ first, then every entry in byte-wise order of its name, owner
// and group 0 with empty names, modes as on disk, modification times clamped
// to SOURCE_DATE_EPOCH when it is given. Same tree, same archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "package/byte_sink.h"
#include "package/error.h"

namespace quibor::pack {

struct StreamedArchive {
    std::uint64_t size = 0;
    std::size_t members = 0;
};

// The archive's bytes go to `sink` in order, a piece at a time; `sized`, when
// given, learns the size the archive will have before the first piece.
[[nodiscard]] std::expected<StreamedArchive, Failure> stream_archive_tree(
    const std::string& dir, std::optional<std::uint64_t> mtime_limit, const ByteSink& sink,
    const std::function<void(std::uint64_t)>& sized = {});

struct Archive {
    std::string bytes;
    std::size_t members = 0;
};

// The whole archive in memory.
[[nodiscard]] std::expected<Archive, Failure> archive_tree(const std::string& dir,
                                                           std::optional<std::uint64_t> mtime_limit);

}  // namespace quibor::pack
