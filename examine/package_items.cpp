/*
 * Finds where a package keeps its items: the loadable segment with the highest address is picked
 * from the ELF headers, the table at its start is read and checked, and each entry becomes a
 * region of the file. The order matters, since the table is read only once its range is known to
 * fit, and the keys only from regions already checked. A package that breaks a rule and a read
 * that fails both come back as a Refusal, told apart by its second member.
 */
#include "examine/package_items.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace quibor::inspect {

std::expected<PackageItems, Refusal> locate_items(const PackageFile& file) {
    auto refuse = [](std::string reason) { return std::unexpected(Refusal{std::move(reason)}); };
    auto elf = read_elf(file);
    if (!elf) return std::unexpected(elf.error());
    // The item segment is the last in the address space (cmake/item_segment.ld).
    const Segment* last = nullptr;
    for (const Segment& segment : elf->segments)
        if (segment.type == PT_LOAD && (last == nullptr || segment.vaddr > last->vaddr)) last = &segment;
    if (last == nullptr || last->filesz < index::table_bytes) return refuse("it has no quibor item table");
    if (last->offset > file.size() || index::table_bytes > file.size() - last->offset)
        return refuse("its item table lies past the end of the file; is it truncated?");
    index::Table table;
    if (auto got = file.read(last->offset, std::span(reinterpret_cast<char*>(&table), sizeof table)); !got)
        return std::unexpected(Refusal{got.error().message, true});
    if (std::memcmp(table.magic, index::magic.data(), index::magic.size()) != 0)
        return refuse("it has no quibor item table");
    if (table.version != index::version)
        return refuse("its item table has version " + std::to_string(table.version) +
                      "; this quibor-inspect reads version " + std::to_string(index::version));
    // The runner checks the table alone; here the table must also describe
    // the segment it lies in, so that no item is reported that the runner
    // would not find where the table says.
    if (table.segment_bytes != last->filesz || !index::well_formed(table))
        return refuse("its item table is damaged");

    PackageItems located{*elf, {}};
    for (std::size_t entry = 0; entry < index::entry_count; ++entry) {
        const index::Place& place = table.entries[entry];
        // Entries count from the start of the segment, not of the file: an entry at 4096 in a
        // segment at file offset 8192 lies at 12288.
        std::uint64_t offset = last->offset + place.offset;
        // The checks above compare the table with the segment's header, not with the length of the
        // file, so a file cut short after its table still gets this far.
        if (offset > file.size() || place.length > file.size() - offset)
            return refuse("the " + std::string(index::labels[entry]) + " ends at byte " +
                          std::to_string(offset + place.length) + " but the file has only " +
                          std::to_string(file.size()) + " bytes; is it truncated?");
        located.items[entry] = Region{offset, place.length};
    }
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
