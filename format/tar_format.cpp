/*
 * Builds and reads the 512-byte header blocks of a GNU tar archive. Writing starts from a zeroed
 * block, fills its fields and sums it last, since the checksum covers all the others;
 * encode_member sends long texts through the same block builder as records ahead of the header.
 * The reading helpers return nothing for a malformed field and leave the report to the caller.
 */
#include "format/tar_format.h"

#include <algorithm>
#include <cstring>

namespace quibor::format::tar {
namespace {

void put_text(std::string& block, Field f, std::string_view text) {
    // A shorter text ends at the zeros already in the block. One of 100 bytes fills a name field
    // with no NUL, which is why encode_member takes that length as long.
    std::memcpy(block.data() + f.offset, text.data(), std::min(text.size(), f.width));
}

// Zero-filled octal of width - 1 digits and a NUL, as GNU tar writes it.
void put_octal(std::string& block, Field f, std::uint64_t value) {
    std::size_t digits = f.width - 1;
    for (std::size_t i = 0; i < digits; ++i) {
        // Digits go in from the right, so 0755 in an 8-byte field becomes "0000755" and a NUL.
        // Bits beyond the leftmost digit are dropped, so the value must be within octal_limit.
        block[f.offset + digits - 1 - i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    block[f.offset + digits] = '\0';
}

}  // namespace

namespace {

std::string encode_block(const Member& member, char type) {
    std::string block(block_size, '\0');
    put_text(block, name, member.name);
    put_octal(block, mode, member.mode);
    put_octal(block, uid, 0);
    put_octal(block, gid, 0);
    put_octal(block, size, member.size);
    put_octal(block, mtime, member.mtime);
    block[typeflag.offset] = type;
    put_text(block, linkname, member.linkname);
    put_text(block, magic, gnu_magic);
    // uname and gname stay empty; devmajor/devminor stay zero.
    std::uint64_t sum = header_checksum(block);
    // Six octal digits, NUL, blank: the form GNU tar writes.
    for (int i = 5; i >= 0; --i) {
        // Six digits always suffice: 512 bytes of 255 sum to 130,560, below 8^6 = 262,144.
        block[checksum.offset + static_cast<std::size_t>(i)] = static_cast<char>('0' + (sum & 7));
        sum >>= 3;
    }
    block[checksum.offset + 6] = '\0';
    block[checksum.offset + 7] = ' ';
    return block;
}

// The record GNU tar writes for a long text: a header named ././@LongLink of
// the record's type, mode 0644, time 0, then the text and a NUL in blocks.
std::string long_record(char type, std::string_view text) {
    Member record{std::string(long_record_name), Type::regular, 0644, 0, text.size() + 1, {}};
    std::string out = encode_block(record, type);
    out.append(text);
    out.push_back('\0');
    // Rounds up to whole blocks: a 100-byte text gives 512 + 101 = 613 bytes, padded to 1,024.
    out.resize((out.size() + block_size - 1) / block_size * block_size, '\0');
    return out;
}

}  // namespace

std::string encode_header(const Member& member) { return encode_block(member, static_cast<char>(member.type)); }

std::string encode_member(const Member& member) {
    std::string out;
    if (member.linkname.size() >= name_field) out += long_record(long_link_type, member.linkname);
    if (member.name.size() >= name_field) out += long_record(long_name_type, member.name);
    out += encode_header(member);
    return out;
}

std::uint32_t tree_mode(std::uint32_t disk_mode, bool directory) {
    // The mask clears only the write bits of group and others; a directory of 0555 then becomes
    // 0755.
    std::uint32_t mode = disk_mode & 07755;
    return directory ? mode | 0200 : mode;
}

std::optional<std::string> name_length_problem(std::string_view name) {
    if (name.size() <= max_member_name) return std::nullopt;
    return "name has " + std::to_string(name.size()) + " bytes; the payload stores at most " +
           std::to_string(max_member_name) + ", so that the gateway can remove the installed tree";
}

std::uint64_t header_checksum(std::string_view block) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        // Counting the field as blanks makes the sum independent of its content, so one function
        // serves both a block being built and a finished one.
        bool in_checksum = i >= checksum.offset && i < checksum.offset + checksum.width;
        sum += in_checksum ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
    }
    return sum;
}

std::int64_t header_checksum_signed(std::string_view block) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) {
        bool in_checksum = i >= checksum.offset && i < checksum.offset + checksum.width;
        // Differs from the unsigned sum by 256 for each byte of 0x80 or more, as in a UTF-8 name.
        sum += in_checksum ? ' ' : static_cast<signed char>(block[i]);
    }
    return sum;
}

std::optional<std::uint64_t> parse_octal(std::string_view f) {
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::size_t first_digit = i;
    std::uint64_t value = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Another shift by three would push set bits out of the 64, so an overflowing number is
        // rejected, not wrapped.
        if (value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value << 3 | static_cast<std::uint64_t>(f[i] - '0');
    }
    // An empty or all-blank field is nothing, not zero.
    if (i == first_digit) return std::nullopt;
    for (; i < f.size(); ++i)
        if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
    return value;
}

std::optional<std::string_view> field_text(std::string_view f) {
    std::size_t end = f.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    return f.substr(0, end);
}

bool is_zero_block(std::string_view block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

}  // namespace quibor::format::tar
