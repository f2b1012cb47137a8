// The payload's tar archive written from an application tree: GNU format,
// quibor_app/ first, then every entry in byte-wise order of its name, owner
// and group 0 with empty names, modes by the rule of member_mode, every
// modification time default_member_time (or, when kept, the files' own),
// clamped to SOURCE_DATE_EPOCH when it is given. Same tree content, same
// archive, whatever the umask, checkout or clock it was made under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/byte_sink.h"
#include "format/failure.h"

namespace quibor::pack {

// Every member's modification time unless the files' own are kept:
// 1970-01-01 00:00:00 UTC.
inline constexpr std::uint64_t default_member_time = 0;

struct TreeRules {
    std::optional<std::uint64_t> mtime_limit;  // SOURCE_DATE_EPOCH
    bool keep_modes = false;
    bool keep_file_times = false;  // the files' own modification times instead of the default one
};

struct StreamedArchive {
    std::uint64_t size = 0;
    std::size_t members = 0;
};

// The archive's bytes go to `sink` in order, a piece at a time; `sized`, when
// given, learns the size the archive will have before the first piece.
[[nodiscard]] std::expected<StreamedArchive, Failure> stream_archive_tree(
    const std::string& dir, const TreeRules& rules, const ByteSink& sink,
    const std::function<void(std::uint64_t)>& sized = {});

struct Archive {
    std::string bytes;
    std::size_t members = 0;
};


// The mode stored for an entry whose mode on disk is `disk_mode` (permission
// bits and setuid, setgid, sticky): tar::tree_mode, unless kept exactly.
std::uint32_t member_mode(std::uint32_t disk_mode, bool directory, bool keep_modes);

// The whole archive in memory.
[[nodiscard]] std::expected<Archive, Failure> archive_tree(const std::string& dir, const TreeRules& rules);

}  // namespace quibor::pack
