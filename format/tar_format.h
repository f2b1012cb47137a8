// The GNU tar header as the payload uses it: 512-byte blocks, the GNU magic
// "ustar  \0", numeric fields in octal; a name or link target of 100 bytes or
// more goes into a GNU long-name ('L') or long-link ('K') record before its
// header, as GNU tar writes them (no pax headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibor::format::tar {

inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t record_size = 20 * block_size;  // 10,240 bytes
inline constexpr std::size_t name_field = 100;               // longer names need a record
// The longest text of a long-name or long-link record, and so the longest
// link target stored (names have a lower limit, below). A record's data
// holds the text and its terminating NUL, and BusyBox tar (the gateway's
// unpacker) refuses a record of PATH_MAX (4,096) bytes or more as a bad
// archive, so the text has at most 4,094 bytes. (GNU tar could unpack
// 4,095, but no tar 4,096: with its NUL such a name exceeds PATH_MAX.)
inline constexpr std::size_t max_long_text = 4094;
// The longest member name, counting quibor_app/ and a directory's trailing
// slash. The gateway's BusyBox rm removes an installed tree by full paths,
// which must stay within PATH_MAX (4,095 bytes and the NUL); the sample
// script unpacks below $dir/.quibor_app.staging/unpack/, 28 bytes after an
// install folder of at most 64, and 64 + 28 + 4,000 <= 4,095.
inline constexpr std::size_t max_member_name = 4000;
inline constexpr std::string_view long_record_name = "././@LongLink";
inline constexpr std::string_view gnu_magic{"ustar  \0", 8};
inline constexpr std::string_view root = "quibor_app/";

// Field offsets and widths within a header block.
struct Field {
    std::size_t offset;
    std::size_t width;
};
inline constexpr Field name{0, 100}, mode{100, 8}, uid{108, 8}, gid{116, 8}, size{124, 12}, mtime{136, 12},
    checksum{148, 8}, typeflag{156, 1}, linkname{157, 100}, magic{257, 8}, uname{265, 32}, gname{297, 32},
    prefix{345, 155};  // ustar's name prefix: unused by GNU tar, read by BusyBox tar

enum class Type : char { regular = '0', directory = '5', symlink = '2' };
inline constexpr char long_name_type = 'L';
inline constexpr char long_link_type = 'K';

struct Member {
    std::string name;      // directories end with '/'
    Type type;
    std::uint32_t mode;    // permission bits
    std::uint64_t mtime;
    std::uint64_t size;    // of the data that follows; 0 but for regular files
    std::string linkname;  // symbolic links only
};

// The mode a member of a tree's archive has, for the mode `disk_mode`
// (permission bits and setuid, setgid, sticky) on disk: the owner's bits and
// the setuid, setgid and sticky bits stay, group and others keep read and
// execute but never write (0775 -> 0755, 0664 -> 0644, 0600 stays), and a
// directory is writable by its owner, so that an upgrade can move and replace
// it even when it comes from a read-only checkout.
std::uint32_t tree_mode(std::uint32_t disk_mode, bool directory);

// Why `name` is too long for a member, or nothing.
std::optional<std::string> name_length_problem(std::string_view name);

// Largest value of an octal field of `width` bytes (digits plus a NUL).
constexpr std::uint64_t octal_limit(std::size_t width) { return (std::uint64_t{1} << (3 * (width - 1))) - 1; }

// One header block for `member`, its name and link target cut to their
// fields; the numbers must fit their fields (the writer checks before).
std::string encode_header(const Member& member);

// What precedes `member`'s data: a long-link record when its link target has
// 100 bytes or more, a long-name record when its name has, then its header.
// Both texts must be at most max_long_text bytes.
std::string encode_member(const Member& member);

// The sum of the header's bytes with the checksum field read as blanks.
std::uint64_t header_checksum(std::string_view block);
std::int64_t header_checksum_signed(std::string_view block);

// An octal field: optional leading blanks, octal digits, then NUL or blanks
// up to the field's end. Nothing when it has another form.
std::optional<std::uint64_t> parse_octal(std::string_view field);

// The text of a NUL-terminated field; nothing when it fills its whole width.
std::optional<std::string_view> field_text(std::string_view field);

inline std::string_view field(std::string_view block, Field f) { return block.substr(f.offset, f.width); }

bool is_zero_block(std::string_view block);

}  // namespace quibor::format::tar

// quibor-pack and quibor-inspect name the format's types and functions
// unqualified in their own namespace.
namespace quibor::pack {
using namespace quibor::format;
}
