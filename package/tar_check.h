// Checks a ready tar archive against the rules of the payload: GNU format
// without pax headers, quibor_app/ first and every name below it, no absolute
// names or '..' components, names of at most 4,000 bytes and link targets of
// at most 4,094 (GNU long-name and long-link records for 100 bytes or more), only regular files,
// directories and symbolic links, owner and group 0 with empty names, valid
// header checksums, data within the archive, and the end-of-archive marker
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

// The number of members, or a failure naming `archive_name` and the member.
// `each` sees every member that passed its checks, in archive order.
using MemberVisitor = std::function<void(const tar::Member&)>;
[[nodiscard]] std::expected<std::size_t, Failure> check_archive(std::string_view bytes,
                                                                const std::string& archive_name,
                                                                const MemberVisitor& each = {});

}  // namespace quibor::pack
