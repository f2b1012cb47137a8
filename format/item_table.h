// The item table: how a package executable holds its items and keys, for the
// runner that uses them and for the tools that read a package as a file.
//
// A runner executable reserves one read-only section, ".quibor.items", that
// its link places last in the address space, in a PT_LOAD segment of its own
// (cmake/item_segment.ld). The section starts with this table; the items and
// keys follow it inside the same section and segment, so the loader maps them
// with the executable. The runner reaches the table through its own symbol
// (quibor_item_table, at a link-time address) and every item through the
// table; quibor-inspect finds the same table at the start of the file's last
// PT_LOAD segment. Both read the one description, so what a tool reports of
// a package is what its runner uses.
//
// Layout, little-endian (every quibor target is), the same on 32- and 64-bit
// targets:
//   magic           16 bytes, "quibor item tbl" and a NUL
//   u32 version
//   u32 entry count  (entries_held)
//   u64 segment     bytes of the section, counting the table: every item lies inside
//   entries         one per Entry below: u64 offset from the table's start, u64 length
// Offsets, not addresses: the table needs no relocation in a PIE and is the
// same bytes wherever the package is loaded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quibor::format::items {

inline constexpr std::string_view section = ".quibor.items";
inline constexpr std::string_view table_symbol = "quibor_item_table";
inline constexpr std::array<unsigned char, 16> magic = {'q', 'u', 'i', 'b', 'o', 'r', ' ', 'i',
                                                         't', 'e', 'm', ' ', 't', 'b', 'l', '\0'};
inline constexpr std::uint32_t version = 1;
inline constexpr std::size_t key_bytes = 8;
// Each item starts at a multiple of this from the table's start.
inline constexpr std::size_t item_alignment = 16;

enum Entry : std::size_t { digest_item, script_item, payload_item, build_info, digest_key, script_key, entry_count };

inline constexpr std::array<std::string_view, entry_count> labels = {
    "digest item", "script item", "payload item", "build-information block", "digest key", "script key",
};

struct Place {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Table {
    unsigned char magic[16];
    std::uint32_t version;
    std::uint32_t entries_held;
    std::uint64_t segment_bytes;
    Place entries[entry_count];
};
static_assert(sizeof(Table) == 128 && alignof(Table) == 8, "one layout on every target");
static_assert(offsetof(Table, entries) == 32);

inline constexpr std::size_t table_bytes = sizeof(Table);

// The table a runner executable is linked with: no items yet.
inline constexpr Table empty_table() {
    Table table{};
    for (std::size_t i = 0; i < magic.size(); ++i) table.magic[i] = magic[i];
    table.version = version;
    table.entries_held = entry_count;
    table.segment_bytes = table_bytes;
    return table;
}

// Whether every entry of `table` lies inside its segment and the keys have
// their size: the check the runner and the tools make alike. Nothing about
// the file; the tools check the segment against the program headers too.
inline constexpr bool well_formed(const Table& table) {
    for (std::size_t i = 0; i < magic.size(); ++i)
        if (table.magic[i] != magic[i]) return false;
    if (table.version != version || table.entries_held != entry_count || table.segment_bytes < table_bytes) return false;
    for (std::size_t entry = 0; entry < entry_count; ++entry) {
        const Place& place = table.entries[entry];
        if (place.offset < table_bytes || place.offset > table.segment_bytes ||
            place.length > table.segment_bytes - place.offset)
            return false;
        if ((entry == digest_key || entry == script_key) && place.length != key_bytes) return false;
    }
    return true;
}

}  // namespace quibor::format::items
