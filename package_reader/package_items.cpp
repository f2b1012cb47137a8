/*
 * Turns the index note of an ELF file into views of its items. The note's version and size are
 * checked before its entries are read, and each entry's address is then converted to a file offset
 * and checked against the file's end. The first failed step returns its reason, with no partial
 * result. The views point into the caller's bytes, which must outlive them.
 */
#include "package_reader/package_items.h"

#include <cstdint>
#include <cstring>

namespace quibor::inspect {
namespace {

namespace index = image::index;

template <typename T>
T little_endian_at(std::string_view bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

std::expected<PackageItems, std::string> locate_items(std::string_view file) {
    auto elf = read_elf(file);
    if (!elf) return std::unexpected(elf.error());
    auto notes = read_notes(*elf);
    if (!notes) return std::unexpected(notes.error());
    const Note* found = nullptr;
    // The search does not stop at a match, so the last of several matching notes is used.
    for (const Note& note : *notes)
        if (note.name == index::note_owner && note.type == index::note_type) found = &note;
    if (found == nullptr) return std::unexpected("it has no quibor index note");
    std::string_view desc = found->desc;
    if (desc.size() < index::header_bytes) return std::unexpected("its index note is cut short");
    auto version = little_endian_at<std::uint32_t>(desc, 0);
    auto count = little_endian_at<std::uint32_t>(desc, 4);
    if (version != index::version)
        return std::unexpected("its index has version " + std::to_string(version) + "; this quibor-inspect reads version " +
                               std::to_string(index::version));
    // The count is widened to 64 bits before multiplying, so a huge one cannot wrap to a small
    // size. More entries than entry_count are accepted but not read.
    if (count < index::entry_count || desc.size() < index::header_bytes + std::uint64_t{count} * index::entry_bytes)
        return std::unexpected("its index note is cut short");

    PackageItems located{*elf, {}};
    for (std::size_t entry = 0; entry < index::entry_count; ++entry) {
        std::string_view label = index::entries[entry].label;
        std::size_t at = index::header_bytes + entry * index::entry_bytes;
        auto position = little_endian_at<std::int32_t>(desc, at);
        auto length = little_endian_at<std::uint64_t>(desc, at + 8);
        // key() copies a fixed number of bytes without looking at the item's length, so a wrong
        // length has to be refused here.
        if ((entry == index::digest_key || entry == index::script_key) && length != index::key_bytes)
            return std::unexpected("its index gives the " + std::string(label) + " " + std::to_string(length) +
                                   " bytes, not " + std::to_string(index::key_bytes));
        std::uint64_t field_vaddr = found->desc_vaddr + at;
        // The position is relative to its own field and may be negative: field_vaddr 0x1000 with
        // position -0x200 gives 0xE00, because the sign-extended value wraps in the unsigned
        // addition.
        std::uint64_t vaddr = field_vaddr + static_cast<std::uint64_t>(static_cast<std::int64_t>(position));
        auto offset = file_offset(*elf, vaddr, length);
        if (!offset)
            return std::unexpected("its index puts the " + std::string(label) +
                                   " outside the file's loaded segments");
        // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte file,
        // offset 900 with length 200 is refused, as only 100 bytes remain.
        if (*offset > file.size() || length > file.size() - *offset)
            return std::unexpected("the " + std::string(label) + " ends at byte " + std::to_string(*offset + length) +
                                   " but the file has only " + std::to_string(file.size()) +
                                   " bytes; is it truncated?");
        located.items[entry] = file.substr(static_cast<std::size_t>(*offset), static_cast<std::size_t>(length));
    }
    return located;
}

pack::Key PackageItems::key(image::index::Entry entry) const {
    pack::Key key{};
    std::memcpy(key.data(), items[entry].data(), key.size());
    return key;
}

}  // namespace quibor::inspect
