/*
 * Walks a whole archive in memory block by block and stops at the first broken rule with a message
 * for the user. Each header passes a checksum and magic test; a long-name or long-link record is
 * then held until the next member, while a member goes through header_problem and the checks that
 * need the members before it. Those rest on two sets, of the names and of the directories so far,
 * which is why a folder must precede its contents. Accepted members go to the visitor one at a
 * time, before the rest of the archive has been checked.
 */
#include "package/tar_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "package/shown_text.h"
#include "package/tar_format.h"

namespace quibor::pack {
namespace {

// Words for a type that header_problem refuses, phrased to follow the member's name in a message.
// A type outside the list is quoted when it is a visible ASCII character and otherwise given in
// hexadecimal, so that no control byte reaches the terminal.
std::string describe_type(char type) {
    switch (type) {
        case '1': return "is a hard link";
        case '3': return "is a character device";
        case '4': return "is a block device";
        case '6': return "is a FIFO";
        case '7': return "is a contiguous file";
        case 'x': return "is a pax extended header";
        case 'g': return "is a pax global header";
    }
    std::string what = "has the unsupported type ";
    if (type >= 0x21 && type < 0x7F) return what + "'" + type + "'";
    static constexpr char digits[] = "0123456789abcdef";
    // Where char is signed, a byte from 0x80 up is negative and would index the digits out of
    // range. As unsigned, 0x9C gives indexes 9 and 12, shown as 9c.
    unsigned char b = static_cast<unsigned char>(type);
    return what + "byte 0x" + digits[b >> 4] + digits[b & 0xF];
}

// '..' could lead out of the tree; '.' and empty components give one file
// several names, which the rules of folders and repeats rely on not
// happening. Only a directory's trailing slash leaves an empty last one.
std::optional<std::string> component_problem(std::string_view name) {
    // Remembered rather than returned at once, so that a '..' further on is the problem reported:
    // "./../x" is refused for its '..'.
    bool odd = false;
    // The bound includes the end of the name, so that the empty component after a trailing slash
    // is visited too. For "a/" it starts at 2 and ends at 2, the size, and is let through; in
    // "a//b" the empty one ends at 2, before the size of 4, and counts as odd.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component == "..") return "name has a '..' component";
        if (component == "." || (component.empty() && end < name.size())) odd = true;
        start = end + 1;
    }
    if (odd) return "name has an empty or '.' component";
    return std::nullopt;
}

// Four octal digits, filled from the right: 0755 yields 5, 5, 7 and then 0. Callers mask the mode
// to 12 bits, which is exactly what four digits hold.
std::string octal_mode(std::uint32_t mode) {
    std::string text(4, '0');
    for (std::size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

// The rules that a single header must meet; a message or nothing.
std::optional<std::string> header_problem(std::string_view block, std::string_view name,
                                          std::optional<std::string_view> long_link, std::size_t index,
                                          const ArchiveRules& rules, std::uint64_t& data_size) {
    char type = block[tar::typeflag.offset];
    // Old tar formats mark a regular file with a NUL type byte, so both forms are accepted.
    bool regular = type == '0' || type == '\0';
    bool directory = type == '5';
    bool symlink = type == '2';
    if (type == 'x' || type == 'g') return describe_type(type);
    if (!regular && !directory && !symlink) return describe_type(type);
    if (!name.empty() && name.front() == '/') return "name is absolute";
    if (auto problem = component_problem(name)) return problem;
    // The index is the number of members accepted before this one. The first has to be the root
    // with its slash; later ones must be longer than the root, so the root can't come a second
    // time.
    if (index == 0) {
        if (name != tar::root || !directory) return "the first member must be the directory quibor_app/";
    } else if (!name.starts_with(tar::root) || name.size() == tar::root.size()) {
        return "name is not below quibor_app/";
    }
    // GNU tar makes a directory of such a file, BusyBox tar a file.
    if (!directory && name.ends_with('/')) return "name ends in '/' but the member is not a directory";
    // BusyBox tar puts a non-empty prefix field and a slash before the name
    // (as ustar does), GNU tar reads GNU headers without it.
    if (block[tar::prefix.offset] != '\0') {
        // Cut at the first NUL, since a shorter prefix leaves the rest of its field as padding.
        std::string_view prefix = tar::field(block, tar::prefix);
        prefix = prefix.substr(0, prefix.find('\0'));
        return "the ustar prefix field holds \"" + shown_text(prefix) +
               "\", which BusyBox tar would put before the name and GNU tar ignores";
    }
    // A directory counts with its slash, whether or not the archive stores it.
    if (auto problem = tar::name_length_problem(directory && !name.ends_with('/') ? std::string(name) + '/' : name))
        return problem;
    auto size = tar::parse_octal(tar::field(block, tar::size));
    if (!size) return "size field is not an octal number";
    if ((directory || symlink) && *size != 0) return "a directory or symbolic link with a non-zero size";
    // The only output besides the message. It is set before the remaining checks, so the caller
    // may use it only when no problem is returned.
    data_size = *size;
    auto mode = tar::parse_octal(tar::field(block, tar::mode));
    if (!mode) return "mode field is not an octal number";
    if (rules.tree_modes && !symlink) {
        // Only the permission, set-ID and sticky bits are compared; file-type bits that some
        // writers put into this field are ignored, as they are in listed_member.
        const auto given = static_cast<std::uint32_t>(*mode & 07777);
        if (std::uint32_t stored = tar::tree_mode(given, directory); stored != given)
            return "mode " + octal_mode(given) + " is not one a tree gives (it would be stored as " +
                   octal_mode(stored) + ": no write bit for group or others, directories writable by their owner); " +
                   "--keep-modes accepts it";
    }
    // The value itself is free, but it has to parse, because listed_member dereferences the result
    // without a test.
    if (!tar::parse_octal(tar::field(block, tar::mtime))) return "modification time is not an octal number";
    auto uid = tar::parse_octal(tar::field(block, tar::uid));
    auto gid = tar::parse_octal(tar::field(block, tar::gid));
    if (!uid || *uid != 0) return "owner is not 0";
    if (!gid || *gid != 0) return "group is not 0";
    // A name field without a NUL gives no text at all, so it is refused together with a non-empty
    // one.
    auto uname = tar::field_text(tar::field(block, tar::uname));
    auto gname = tar::field_text(tar::field(block, tar::gname));
    if (!uname || !uname->empty()) return "owner name is not empty";
    if (!gname || !gname->empty()) return "group name is not empty";
    if (long_link && !symlink) return "a long-link record before a member that is not a symbolic link";
    if (symlink) {
        // A long-link text takes precedence over the header's field, which can't hold a target of
        // 100 bytes or more with its NUL. Without a record, a field filled to its last byte leaves
        // the target's end unknown and is refused.
        auto link = long_link ? long_link : tar::field_text(tar::field(block, tar::linkname));
        if (!link) return "link target fills its field without a long-link record";
        if (link->empty()) return "symbolic link with an empty target";
    }
    return std::nullopt;
}

// A header that passed header_problem, as the writer's member.
tar::Member listed_member(std::string_view block, std::string_view name, std::optional<std::string_view> long_link,
                          std::uint64_t data_size) {
    // The optionals below are dereferenced unchecked: header_problem has already parsed the mode,
    // the time and a symbolic link's target from this same block. A check dropped there would make
    // this undefined behaviour.
    char type = block[tar::typeflag.offset];
    tar::Member member{std::string(name),
                       type == '5'   ? tar::Type::directory
                       : type == '2' ? tar::Type::symlink
                                     : tar::Type::regular,
                       static_cast<std::uint32_t>(*tar::parse_octal(tar::field(block, tar::mode)) & 07777),
                       *tar::parse_octal(tar::field(block, tar::mtime)),
                       data_size,
                       {}};
    if (member.type == tar::Type::symlink)
        member.linkname = long_link ? std::string(*long_link) : *tar::field_text(tar::field(block, tar::linkname));
    return member;
}

}  // namespace

// Returns the number of members, the root directory included and the long-name and long-link
// records not. A visitor may have seen members before a later failure, so its results count only
// once this returns a value.
std::expected<std::size_t, Failure> check_archive(std::string_view bytes, const std::string& archive_name,
                                                  const MemberVisitor& each, const ArchiveRules& rules) {
    // The archive name goes through shown_text, as do member names, before it enters a message.
    auto reject = [&](std::string what) {
        return std::unexpected(failure(shown_text(archive_name) + ": " + std::move(what)));
    };
    auto reject_member = [&](std::string_view name, const std::string& what) {
        return reject("member " + shown_text(name) + ": " + what);
    };
    // Comes first because the walk relies on it: the offset then moves in whole blocks and stays
    // within the size, so the subtractions further down can't wrap around.
    if (bytes.size() % tar::block_size != 0)
        return reject("size " + std::to_string(bytes.size()) + " is not a multiple of 512 bytes; not a tar archive");

    std::size_t members = 0;
    std::size_t offset = 0;
    // The texts of the long-name and long-link records that precede the next
    // member, as GNU tar writes them.
    std::optional<std::string_view> long_name, long_link;
    // Every name so far (without a directory's slash), and the directories
    // with theirs.
    std::unordered_set<std::string> names, folders;
    while (true) {
        // Also reached by an empty input, whose size of 0 passes the test for whole blocks.
        if (offset + tar::block_size > bytes.size())
            return reject("ends without the end-of-archive marker (two zero blocks)");
        if (long_name || long_link) {
            if (tar::is_zero_block(bytes.substr(offset, tar::block_size)))
                return reject("a long-name or long-link record at the end, without its member");
        }
        std::string_view block = bytes.substr(offset, tar::block_size);
        if (tar::is_zero_block(block)) {
            if (offset + 2 * tar::block_size > bytes.size() ||
                !tar::is_zero_block(bytes.substr(offset + tar::block_size, tar::block_size)))
                return reject("a single zero block at offset " + std::to_string(offset) +
                              " instead of the end-of-archive marker (two zero blocks)");
            // The offset stays at the first zero block, so the scan after the loop starts with the
            // marker itself.
            break;
        }
        std::string where = "header at offset " + std::to_string(offset);
        // Some old tar programs summed the header as signed characters. The two sums differ only
        // when a byte is 0x80 or above, and either is accepted.
        auto checksum = tar::parse_octal(tar::field(block, tar::checksum));
        if (!checksum || (*checksum != tar::header_checksum(block) &&
                          static_cast<std::int64_t>(*checksum) != tar::header_checksum_signed(block)))
            return reject(where + ": header checksum is wrong");
        if (tar::field(block, tar::magic) != tar::gnu_magic)
            return reject(where + ": not GNU tar format (no \"ustar  \" magic)");
        char type = block[tar::typeflag.offset];
        if (type == tar::long_name_type || type == tar::long_link_type) {
            bool is_name = type == tar::long_name_type;
            std::string what = std::string(is_name ? "long-name" : "long-link") + " record at offset " +
                               std::to_string(offset);
            if ((is_name ? long_name : long_link).has_value()) return reject(what + ": a second one for the same member");
            // The stored size counts the closing NUL, hence the + 1 at both ends: a text of 100
            // bytes has size 101, while 99 bytes and a NUL still fit the header's field. The lower
            // bound also means that the data below is never empty.
            auto size = tar::parse_octal(tar::field(block, tar::size));
            // GNU tar writes records only for texts that don't fit the header.
            if (!size || *size < tar::name_field + 1 || *size > tar::max_long_text + 1)
                return reject(what + ": its text must have " + std::to_string(tar::name_field) + " to " +
                              std::to_string(tar::max_long_text) + " bytes");
            // Rounds up to whole blocks, as data is padded: 101 bytes take (101 + 511) / 512 = 1
            // block, 513 bytes take 2.
            std::uint64_t data_blocks = (*size + tar::block_size - 1) / tar::block_size;
            // Compares against the blocks left after this header instead of adding the size to the
            // offset.
            if (data_blocks > (bytes.size() - offset - tar::block_size) / tar::block_size)
                return reject(what + ": data runs past the end of the archive");
            // Views into the archive, not copies; they stay valid while the caller's bytes do.
            std::string_view data = bytes.substr(offset + tar::block_size, static_cast<std::size_t>(*size));
            std::string_view text = data.substr(0, data.size() - 1);
            if (data.back() != '\0' || text.find('\0') != std::string_view::npos)
                return reject(what + ": its text must end with its only NUL byte");
            (is_name ? long_name : long_link) = text;
            offset += tar::block_size + static_cast<std::size_t>(data_blocks) * tar::block_size;
            continue;
        }
        // The record's text replaces the header's name field, which has no room for the whole
        // name.
        auto name = long_name ? long_name : tar::field_text(tar::field(block, tar::name));
        if (!name) {
            std::string_view prefix = tar::field(block, tar::name);
            return reject("member " + shown_text(prefix) + "...: name fills its field without a long-name record");
        }
        // There is no name to show, so the message gives the offset instead.
        if (name->empty()) return reject(where + ": member with an empty name");
        std::uint64_t data_size = 0;
        if (auto problem = header_problem(block, *name, long_link, members, rules, data_size))
            return reject_member(*name, *problem);
        // GNU tar and BusyBox tar part ways over a member below a link or a
        // file, and over a name that comes again as another type; a folder
        // that no member makes gets the unpacker's own mode.
        std::string key(name->ends_with('/') ? name->substr(0, name->size() - 1) : *name);
        // The root has no folder above it. For later members, header_problem guarantees a slash in
        // the key: "quibor_app/a/b" has its last one at 12, which gives the folder
        // "quibor_app/a/".
        if (members > 0) {
            std::string folder = key.substr(0, key.rfind('/') + 1);
            if (!folders.contains(folder))
                return reject_member(*name, "its folder " + shown_text(folder) + " is not an earlier directory member");
        }
        // Has to come before the next statement, which moves the key away. Only directories are
        // entered, so a member below a file or a symbolic link finds no folder.
        if (block[tar::typeflag.offset] == '5') folders.insert(key + '/');
        if (!names.insert(std::move(key)).second) return reject_member(*name, "a second member of that name");
        std::uint64_t data_blocks = (data_size + tar::block_size - 1) / tar::block_size;
        std::uint64_t left = (bytes.size() - offset - tar::block_size) / tar::block_size;
        if (data_blocks > left) return reject_member(*name, "data runs past the end of the archive");
        // The visitor is optional; an empty std::function would throw when called.
        if (each) each(listed_member(block, *name, long_link, data_size));
        offset += tar::block_size + static_cast<std::size_t>(data_blocks) * tar::block_size;
        // The records apply to one member only. Left set, they would name the following member
        // too, and its own records would be refused as second ones.
        long_name.reset();
        long_link.reset();
        ++members;
    }
    // An archive that begins with the end marker leaves the loop without a member, so the rule
    // about the first one was never applied.
    if (members == 0) return reject("holds no members; the first member must be the directory quibor_app/");
    std::string_view rest = bytes.substr(offset);
    for (std::size_t i = 0; i < rest.size(); i += tar::block_size)
        if (!tar::is_zero_block(rest.substr(i, tar::block_size)))
            return reject("data after the end-of-archive marker at offset " + std::to_string(offset + i));
    // Tested last, so that a more specific fault is reported first. The root alone takes 512 bytes
    // and the marker 1,024; zero blocks must fill the other 8,704 of the 10,240.
    if (bytes.size() % tar::record_size != 0)
        return reject("size " + std::to_string(bytes.size()) + " is not a multiple of 10240 bytes");
    return members;
}

}  // namespace quibor::pack
