/*
 * Checks a GNU tar archive block by block as its bytes arrive and refuses the first thing that
 * breaks the rules. ArchiveChecker is a state machine: expect_ says what the next bytes must be,
 * and left_ how many bytes of data or long text, padding included, are still to come. write() cuts
 * the input into blocks for block(), which checks each header through header_problem and sets the
 * next state; finish() must follow the last write(), since only it can tell that the archive is
 * incomplete. check_archive runs both over an archive held whole. The names and folders of earlier
 * members are kept, as later headers are judged against them.
 */
#include "format/tar_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "format/shown_text.h"
#include "format/tar_format.h"

namespace quibor::format {
namespace {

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
    // A byte from 0x80 up is negative where char is signed and above 0x7F where it isn't, so
    // either way it fails this test and is shown in hexadecimal.
    if (type >= 0x21 && type < 0x7F) return what + "'" + type + "'";
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char b = static_cast<unsigned char>(type);
    return what + "byte 0x" + digits[b >> 4] + digits[b & 0xF];
}

// '..' could lead out of the tree; '.' and empty components give one file
// several names, which the rules of folders and repeats rely on not
// happening. Only a directory's trailing slash leaves an empty last one.
std::optional<std::string> component_problem(std::string_view name) {
    bool odd = false;
    // The loop also runs with start equal to the size, to see the empty component after a trailing
    // slash. For "a/" that one ends at the end of the name and is allowed; in "a//b" the empty
    // component ends at offset 2 of 4 and is odd.
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view component = name.substr(start, end - start);
        if (component == "..") return "name has a '..' component";
        if (component == "." || (component.empty() && end < name.size())) odd = true;
        start = end + 1;
    }
    // Reported only after the whole name has been walked, so that a '..' further on takes
    // precedence.
    if (odd) return "name has an empty or '.' component";
    return std::nullopt;
}

std::string octal_mode(std::uint32_t mode) {
    std::string text(4, '0');
    // Fills the digits from the last to the first, three bits at a time: 0755 gives 5, 5, 7 and
    // then the leading 0.
    for (std::size_t i = 4; i-- > 0; mode >>= 3) text[i] = static_cast<char>('0' + (mode & 7));
    return text;
}

// The rules that a single header must meet; a message or nothing.
std::optional<std::string> header_problem(std::string_view block, std::string_view name,
                                          std::optional<std::string_view> long_link, std::size_t index,
                                          const ArchiveRules& rules, std::uint64_t& data_size) {
    char type = block[tar::typeflag.offset];
    bool regular = type == '0' || type == '\0';
    bool directory = type == '5';
    bool symlink = type == '2';
    if (type == 'x' || type == 'g') return describe_type(type);
    if (!regular && !directory && !symlink) return describe_type(type);
    if (!name.empty() && name.front() == '/') return "name is absolute";
    if (auto problem = component_problem(name)) return problem;
    // The root must come first and match exactly, slash included; each later name must start with
    // it and go on after it.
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
        std::string_view prefix = tar::field(block, tar::prefix);
        // Cuts the padding from the first NUL on; a prefix that fills its field has none and is
        // shown whole.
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
    // Set only once the size is known to be valid, and block() uses it only when no problem is
    // returned.
    data_size = *size;
    auto mode = tar::parse_octal(tar::field(block, tar::mode));
    if (!mode) return "mode field is not an octal number";
    if (rules.tree_modes && !symlink) {
        // Keeps the setuid, setgid and sticky bits along with the permissions, so they take part
        // in the comparison with the mode a tree would give.
        const auto given = static_cast<std::uint32_t>(*mode & 07777);
        if (std::uint32_t stored = tar::tree_mode(given, directory); stored != given)
            return "mode " + octal_mode(given) + " is not one a tree gives (it would be stored as " +
                   octal_mode(stored) + ": no write bit for group or others, directories writable by their owner); " +
                   "--keep-modes accepts it";
    }
    // The value isn't used here, but listed_member reads this field without a check of its own and
    // relies on this test.
    if (!tar::parse_octal(tar::field(block, tar::mtime))) return "modification time is not an octal number";
    auto uid = tar::parse_octal(tar::field(block, tar::uid));
    auto gid = tar::parse_octal(tar::field(block, tar::gid));
    if (!uid || *uid != 0) return "owner is not 0";
    if (!gid || *gid != 0) return "group is not 0";
    auto uname = tar::field_text(tar::field(block, tar::uname));
    auto gname = tar::field_text(tar::field(block, tar::gname));
    if (!uname || !uname->empty()) return "owner name is not empty";
    if (!gname || !gname->empty()) return "group name is not empty";
    if (long_link && !symlink) return "a long-link record before a member that is not a symbolic link";
    if (symlink) {
        // A long-link record takes the place of the header's link field, whose content is then not
        // looked at.
        auto link = long_link ? long_link : tar::field_text(tar::field(block, tar::linkname));
        if (!link) return "link target fills its field without a long-link record";
        if (link->empty()) return "symbolic link with an empty target";
    }
    return std::nullopt;
}

// A header that passed header_problem, as the writer's member.
tar::Member listed_member(std::string_view block, std::string_view name, std::optional<std::string_view> long_link,
                          std::uint64_t data_size) {
    char type = block[tar::typeflag.offset];
    // The octal fields are dereferenced unchecked, which holds only because header_problem has
    // already parsed the same ones from this block. The same goes for the link target below.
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

std::expected<std::size_t, Failure> check_archive(std::string_view bytes, const std::string& archive_name,
                                                  const MemberVisitor& each, const ArchiveRules& rules) {
    // Whole, the size is known first, and a broken one is the first thing to say.
    if (bytes.size() % tar::block_size != 0)
        return std::unexpected(failure(shown_text(archive_name) + ": size " + std::to_string(bytes.size()) +
                                       " is not a multiple of 512 bytes; not a tar archive"));
    // The same checker serves whole and piecewise input, so both give the same verdict on the
    // members.
    ArchiveChecker checker(archive_name, each, rules);
    if (auto written = checker.write(bytes); !written) return std::unexpected(written.error());
    return checker.finish();
}

ArchiveChecker::ArchiveChecker(std::string archive_name, MemberVisitor each, ArchiveRules rules)
    : archive_name_(std::move(archive_name)), each_(std::move(each)), rules_(rules) {}

void ArchiveChecker::refuse(std::string what) {
    // Only the first refusal is kept, so the message names the earliest cause and not something
    // that follows from it.
    if (!refused_) refused_ = failure(shown_text(archive_name_) + ": " + std::move(what));
}

// The pieces may be cut anywhere, since everything that has to survive a cut is in the members.
// After a refusal the remaining bytes are ignored and every further call returns the same failure.
std::expected<void, Failure> ArchiveChecker::write(std::string_view bytes) {
    while (!bytes.empty() && !refused_) {
        if (expect_ == Expect::data || expect_ == Expect::long_text) {
            auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            // left_ includes the padding up to the block's end, text_size_ doesn't, so text_ stops
            // growing at the stated size and the padding is only skipped.
            if (expect_ == Expect::long_text && text_.size() < text_size_)
                text_.append(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(taken, text_size_ - text_.size()))));
            bytes.remove_prefix(taken);
            offset_ += taken;
            left_ -= taken;
            // The piece ran out inside the data; bytes is now empty, the loop ends, and the next
            // call goes on from here.
            if (left_ != 0) continue;
            if (expect_ == Expect::long_text) {
                end_of_long_text();
            } else {
                // The visitor hears of a member only when all its data has arrived, so one whose
                // data is cut off is never passed to it.
                if (pending_) each_(*pending_);
                pending_.reset();
                expect_ = Expect::header;
            }
            continue;
        }
        // Whole blocks are looked at where they lie; only one that a piece
        // cuts is gathered first.
        if (gathered_.empty() && bytes.size() >= tar::block_size) {
            offset_ += tar::block_size;
            block(bytes.substr(0, tar::block_size));
            bytes.remove_prefix(tar::block_size);
            continue;
        }
        std::size_t taken = std::min(bytes.size(), tar::block_size - gathered_.size());
        gathered_.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        offset_ += taken;
        if (gathered_.size() == tar::block_size) {
            // The block is moved out and gathered_ explicitly cleared, because a moved-from string
            // has no guaranteed content and the next block must start from an empty one.
            const std::string whole = std::move(gathered_);
            gathered_.clear();
            block(whole);
        }
    }
    if (refused_) return std::unexpected(*refused_);
    return {};
}

// One whole block where a header, the second zero block of the marker or a
// zero block after it belongs; offset_ is just past it.
void ArchiveChecker::block(std::string_view block) {
    const std::uint64_t at = offset_ - tar::block_size;
    const bool zero = tar::is_zero_block(block);
    // Any number of zero blocks may follow the marker here; whether the total fills a record is
    // left to finish().
    if (expect_ == Expect::trailer) {
        if (!zero) refuse("data after the end-of-archive marker at offset " + std::to_string(at));
        return;
    }
    if (expect_ == Expect::second_zero) {
        if (!zero)
            refuse("a single zero block at offset " + std::to_string(zero_at_) +
                   " instead of the end-of-archive marker (two zero blocks)");
        else if (members_ == 0)
            refuse("holds no members; the first member must be the directory quibor_app/");
        expect_ = Expect::trailer;
        return;
    }
    if (zero) {
        // A record describes the member after it, so the marker can't come while one is still
        // waiting.
        if (long_name_ || long_link_) return refuse("a long-name or long-link record at the end, without its member");
        zero_at_ = at;
        expect_ = Expect::second_zero;
        return;
    }
    std::string where = "header at offset " + std::to_string(at);
    // The checksum may match either of two sums, over unsigned or signed bytes. They differ only
    // in headers with bytes of 0x80 and above, and some old tar programs wrote the signed one.
    auto checksum = tar::parse_octal(tar::field(block, tar::checksum));
    if (!checksum || (*checksum != tar::header_checksum(block) &&
                      static_cast<std::int64_t>(*checksum) != tar::header_checksum_signed(block)))
        return refuse(where + ": header checksum is wrong");
    if (tar::field(block, tar::magic) != tar::gnu_magic)
        return refuse(where + ": not GNU tar format (no \"ustar  \" magic)");
    char type = block[tar::typeflag.offset];
    if (type == tar::long_name_type || type == tar::long_link_type) {
        text_is_name_ = type == tar::long_name_type;
        record_ = std::string(text_is_name_ ? "long-name" : "long-link") + " record at offset " + std::to_string(at);
        // One record of each kind may precede a member, in either order; a second of the same kind
        // would silently replace the first.
        if ((text_is_name_ ? long_name_ : long_link_).has_value())
            return refuse(record_ + ": a second one for the same member");
        // The stored size counts the closing NUL, hence the 1 added to both bounds. The upper
        // bound also limits how much text_ can grow.
        auto size = tar::parse_octal(tar::field(block, tar::size));
        // GNU tar writes records only for texts that don't fit the header.
        if (!size || *size < tar::name_field + 1 || *size > tar::max_long_text + 1)
            return refuse(record_ + ": its text must have " + std::to_string(tar::name_field) + " to " +
                          std::to_string(tar::max_long_text) + " bytes");
        text_size_ = *size;
        text_.clear();
        // Rounds up to whole blocks, as the padding has to be consumed too: 101 bytes take 512,
        // 513 take 1024.
        left_ = (*size + tar::block_size - 1) / tar::block_size * tar::block_size;
        expect_ = Expect::long_text;
        return;
    }
    // These are views into long_name_, long_link_ or the block itself, so the records may be reset
    // only after the last use of name and long_link below.
    std::optional<std::string_view> name, long_link;
    if (long_name_) name = *long_name_;
    else name = tar::field_text(tar::field(block, tar::name));
    if (long_link_) long_link = *long_link_;
    if (!name) {
        std::string_view prefix = tar::field(block, tar::name);
        return refuse("member " + shown_text(prefix) + "...: name fills its field without a long-name record");
    }
    if (name->empty()) return refuse(where + ": member with an empty name");
    std::uint64_t data_size = 0;
    if (auto problem = header_problem(block, *name, long_link, members_, rules_, data_size))
        return refuse("member " + shown_text(*name) + ": " + *problem);
    // GNU tar and BusyBox tar part ways over a member below a link or a
    // file, and over a name that comes again as another type; a folder
    // that no member makes gets the unpacker's own mode.
    std::string key(name->ends_with('/') ? name->substr(0, name->size() - 1) : *name);
    if (members_ > 0) {
        // For "quibor_app/lib/a" the folder is "quibor_app/lib/", in the form in which folders_
        // holds it. The first member is exempt, as it is the root and has no folder.
        std::string folder = key.substr(0, key.rfind('/') + 1);
        if (!folders_.contains(folder))
            return refuse("member " + shown_text(*name) + ": its folder " + shown_text(folder) +
                          " is not an earlier directory member");
    }
    // Has to come before the next statement, which moves key away. The slash is put back here
    // because key has lost it, so that "x" and "x/" count as the same name in names_.
    if (block[tar::typeflag.offset] == '5') folders_.insert(key + '/');
    if (!names_.insert(std::move(key)).second)
        return refuse("member " + shown_text(*name) + ": a second member of that name");
    member_name_ = *name;
    if (each_) pending_ = listed_member(block, *name, long_link, data_size);
    // The records applied to this member alone; left in place, they would rename the next one or
    // make its own record look like a second.
    long_name_.reset();
    long_link_.reset();
    ++members_;
    left_ = (data_size + tar::block_size - 1) / tar::block_size * tar::block_size;
    expect_ = Expect::data;
    // A member without data is complete with its header. If the state stayed at data, an archive
    // that ends right here would be reported as having cut-off data and not as lacking its marker.
    if (left_ == 0) {
        if (pending_) each_(*pending_);
        pending_.reset();
        expect_ = Expect::header;
    }
}

void ArchiveChecker::end_of_long_text() {
    expect_ = Expect::header;
    // block() accepted only sizes above tar::name_field, so text_ is never empty here and both the
    // subtraction and back() are valid.
    std::string_view text = std::string_view(text_).substr(0, text_.size() - 1);
    if (text_.back() != '\0' || text.find('\0') != std::string_view::npos)
        return refuse(record_ + ": its text must end with its only NUL byte");
    (text_is_name_ ? long_name_ : long_link_) = std::string(text);
}

std::expected<std::size_t, Failure> ArchiveChecker::finish() {
    // Tested before the state, because a partly gathered block leaves expect_ at what it was
    // before that block and would lead to a misleading reason.
    if (!refused_ && offset_ % tar::block_size != 0)
        refuse("size " + std::to_string(offset_) + " is not a multiple of 512 bytes; not a tar archive");
    if (!refused_) {
        switch (expect_) {
            case Expect::header: refuse("ends without the end-of-archive marker (two zero blocks)"); break;
            case Expect::long_text: refuse(record_ + ": data runs past the end of the archive"); break;
            case Expect::data:
                refuse("member " + shown_text(member_name_) + ": data runs past the end of the archive");
                break;
            case Expect::second_zero:
                refuse("a single zero block at offset " + std::to_string(zero_at_) +
                       " instead of the end-of-archive marker (two zero blocks)");
                break;
            case Expect::trailer:
                // A complete marker isn't enough: a lone root directory takes 512 bytes and the
                // marker 1024, so zero blocks must fill the 1536 bytes up to 10240.
                if (offset_ % tar::record_size != 0)
                    refuse("size " + std::to_string(offset_) + " is not a multiple of 10240 bytes");
                break;
        }
    }
    if (refused_) return std::unexpected(*refused_);
    return members_;
}

}  // namespace quibor::format
