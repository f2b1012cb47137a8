/*
 * Locates the items of a package by following its index note, then loads the two keys. The path
 * runs from the ELF headers to the note, to its version and entry count, to each entry's address,
 * and from there to a file region. Each step checks what the next one relies on, and the first
 * failed check ends the search with a Refusal.
 */
#include "inspect/package_items.h"

#include <cstdint>
#include <cstring>

namespace quibor::inspect {
namespace {

namespace index = format::index;

template <typename T>
T little_endian_at(std::string_view bytes, std::size_t offset) {
    // Copying with memcpy allows an offset that is not aligned for T. The caller must already know
    // that sizeof(T) bytes exist there.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

}  // namespace

std::expected<PackageItems, Refusal> locate_items(const PackageFile& file) {
    auto refuse = [](std::string reason) { return std::unexpected(Refusal{std::move(reason)}); };
    auto elf = read_elf(file);
    if (!elf) return std::unexpected(elf.error());
    auto found = find_note(file, *elf, index::note_owner, index::note_type);
    if (!found) return std::unexpected(found.error());
    if (!*found) return refuse("it has no quibor index note");
    const Note& note = **found;
    if (note.desc.size < index::header_bytes) return refuse("its index note is cut short");
    auto header = file.read(Region{note.desc.offset, index::header_bytes});
    // The flag true marks a Refusal caused by a failed read; refuse() leaves it at its default for
    // findings about the content.
    if (!header) return std::unexpected(Refusal{header.error().message, true});
    auto version = little_endian_at<std::uint32_t>(*header, 0);
    auto count = little_endian_at<std::uint32_t>(*header, 4);
    if (version != index::version)
        return refuse("its index has version " + std::to_string(version) + "; this quibor-inspect reads version " +
                      std::to_string(index::version));
    // The product is computed in 64 bits, because a large 32-bit count could wrap around and pass
    // the size check.
    if (count < index::entry_count || note.desc.size < index::header_bytes + std::uint64_t{count} * index::entry_bytes)
        return refuse("its index note is cut short");
    // Only the entries this version knows; later ones are for later readers.
    auto desc = file.read(Region{note.desc.offset, index::descriptor_bytes});
    if (!desc) return std::unexpected(Refusal{desc.error().message, true});

    PackageItems located{*elf, {}};
    for (std::size_t entry = 0; entry < index::entry_count; ++entry) {
        std::string_view label = index::entries[entry].label;
        std::size_t at = index::header_bytes + entry * index::entry_bytes;
        auto position = little_endian_at<std::int32_t>(*desc, at);
        auto length = little_endian_at<std::uint64_t>(*desc, at + 8);
        if ((entry == index::digest_key || entry == index::script_key) && length != index::key_bytes)
            return refuse("its index gives the " + std::string(label) + " " + std::to_string(length) + " bytes, not " +
                          std::to_string(index::key_bytes));
        std::uint64_t field_vaddr = note.desc_vaddr + at;
        // The position is signed and relative to the address of its own field. Sign extension lets
        // unsigned addition step backwards: a field at 0x2010 with position -16 gives 0x2000.
        std::uint64_t vaddr = field_vaddr + static_cast<std::uint64_t>(static_cast<std::int64_t>(position));
        auto offset = file_offset(*elf, vaddr, length);
        if (!offset)
            return refuse("its index puts the " + std::string(label) + " outside the file's loaded segments");
        // The first test keeps the subtraction from wrapping, and subtracting avoids an overflow
        // of offset plus length. In a 1,000-byte file, offset 900 with length 200 fails because
        // 200 > 100.
        if (*offset > file.size() || length > file.size() - *offset)
            return refuse("the " + std::string(label) + " ends at byte " + std::to_string(*offset + length) +
                          " but the file has only " + std::to_string(file.size()) + " bytes; is it truncated?");
        located.items[entry] = Region{*offset, length};
    }
    // Called only after the loop, when both key regions have passed the length and file-size
    // checks.
    auto read_key = [&](index::Entry entry, pack::Key& key) {
        return file.read(located.items[entry].offset, std::span(reinterpret_cast<char*>(key.data()), key.size()));
    };
    if (auto read = read_key(index::digest_key, located.digest_key); !read)
        return std::unexpected(Refusal{read.error().message, true});
    if (auto read = read_key(index::script_key, located.script_key); !read)
        return std::unexpected(Refusal{read.error().message, true});
    return located;
}

}  // namespace quibor::inspect
