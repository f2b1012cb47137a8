// The GNU tar header as the payload uses it: 512-byte blocks, the GNU magic
// "ustar  \0", numeric fields in octal, names shorter than 100 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibor::pack::tar {

inline constexpr std::size_t block_size = 512;
inline constexpr std::size_t record_size = 20 * block_size;  // 10,240 bytes
inline constexpr std::size_t name_field = 100;               // names are < 100 bytes
inline constexpr std::string_view gnu_magic{"ustar  \0", 8};
inline constexpr std::string_view root = "quibor_app/";

// Field offsets and widths within a header block.
struct Field {
    std::size_t offset;
    std::size_t width;
};
inline constexpr Field name{0, 100}, mode{100, 8}, uid{108, 8}, gid{116, 8}, size{124, 12}, mtime{136, 12},
    checksum{148, 8}, typeflag{156, 1}, linkname{157, 100}, magic{257, 8}, uname{265, 32}, gname{297, 32};

enum class Type : char { regular = '0', directory = '5', symlink = '2' };

struct Member {
    std::string name;      // directories end with '/'
    Type type;
    std::uint32_t mode;    // permission bits
    std::uint64_t mtime;
    std::uint64_t size;    // of the data that follows; 0 but for regular files
    std::string linkname;  // symbolic links only
};

// Largest value of an octal field of `width` bytes (digits plus a NUL).
constexpr std::uint64_t octal_limit(std::size_t width) { return (std::uint64_t{1} << (3 * (width - 1))) - 1; }

// One header block for `member`; name and link must be < 100 bytes and the
// numbers within their fields (the writer checks before).
std::string encode_header(const Member& member);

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

}  // namespace quibor::pack::tar
