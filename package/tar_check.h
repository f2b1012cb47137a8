// Checks a ready tar archive against the rules of the payload, which admit
// only what GNU tar and BusyBox tar (the gateway's unpacker) unpack alike:
// GNU format without pax headers, an empty ustar prefix field, quibor_app/
// first and every name below it, no absolute names and no '..', '.' or
// empty components, every member's folder an earlier directory member and
// no name twice, a trailing '/' only on directories, names of at most 4,000
// bytes and link targets of at most 4,094 (GNU long-name and long-link
// records for 100 bytes or more), only regular files, directories and
// symbolic links, owner and group 0 with empty names, valid header
// checksums, data within the archive, and the end-of-archive marker
// followed by zero blocks up to a multiple of 10,240 bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "package/error.h"
#include "package/tar_format.h"

namespace quibor::pack {

struct ArchiveRules {
    // The modes of regular files and directories are ones an archive of a
    // tree stores (tar::tree_mode, as without --keep-modes): no write bit
    // for group or others, directories writable by their owner. Off where
    // any mode is valid, as in a payload built with --keep-modes. (A
    // symbolic link's mode is never applied on Linux, so it is free either
    // way.)
    bool tree_modes = false;
};

// The number of members, or a failure naming `archive_name` and the member.
// `each` sees every member that passed its checks, in archive order.
using MemberVisitor = std::function<void(const tar::Member&)>;
[[nodiscard]] std::expected<std::size_t, Failure> check_archive(std::string_view bytes,
                                                                const std::string& archive_name,
                                                                const MemberVisitor& each = {},
                                                                const ArchiveRules& rules = {});

}  // namespace quibor::pack
