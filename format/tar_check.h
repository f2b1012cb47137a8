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
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "format/failure.h"
#include "format/tar_format.h"

namespace quibor::format {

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

// The same rules for an archive handed over in pieces of any size, as it is
// decompressed: it holds one header block and one long-name or long-link text
// at a time, never the archive, and `each` sees a member once all its data
// has arrived.
class ArchiveChecker {
public:
    explicit ArchiveChecker(std::string archive_name, MemberVisitor each = {}, ArchiveRules rules = {});
    // The next bytes. Once the archive is refused, every later piece gets
    // the same failure.
    [[nodiscard]] std::expected<void, Failure> write(std::string_view bytes);
    // After the last piece: the number of members, or the failure.
    [[nodiscard]] std::expected<std::size_t, Failure> finish();

private:
    enum class Expect { header, long_text, data, second_zero, trailer };
    void block(std::string_view block);
    void end_of_long_text();
    void refuse(std::string what);

    std::string archive_name_;
    MemberVisitor each_;
    Expect expect_ = Expect::header;
    std::uint64_t offset_ = 0;  // of the next byte
    std::string gathered_;      // the start of a block that the last piece cut
    std::uint64_t left_ = 0;    // bytes of data or long text still to come, in whole blocks
    std::uint64_t zero_at_ = 0;
    std::string record_;        // "long-name record at offset N", whose text is being gathered
    bool text_is_name_ = false;
    std::uint64_t text_size_ = 0;
    std::string text_;
    std::optional<std::string> long_name_, long_link_;
    std::string member_name_;  // the member whose data is passing
    std::optional<tar::Member> pending_;
    std::size_t members_ = 0;
    std::optional<Failure> refused_;
    ArchiveRules rules_;
    // Every name so far (without a directory's slash), and the directories
    // with theirs.
    std::unordered_set<std::string> names_, folders_;
};

}  // namespace quibor::format

// quibor-pack and quibor-inspect name the format's types and functions
// unqualified in their own namespace.
namespace quibor::pack {
using namespace quibor::format;
}
