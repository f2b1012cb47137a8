// The index a package carries for tools that read it as a file (quibor-inspect):
// an ELF note that gives the position and length of every item and key, so
// that they can be found in a stripped executable of any target without
// running it. The runner itself never reads the index: it reaches its items
// through their symbols (see runner/items.h).
//
// The note lies in an allocated SHT_NOTE section, so strip keeps it, and the
// linker puts it into a PT_NOTE segment near the start of the file, where the
// program headers find it even in a truncated file. Layout, little-endian (every
// quibor target is):
//   note header     namesz = 7, descsz, type = note_type; name "quibor\0", padded to 4
//   descriptor      u32 version, u32 entry count, then one entry per Entry below:
//     s32 position  the item's address minus the address of this field
//     u32 zero
//     u64 length    in bytes
// The position is link-time constant (a PC-relative value), the same on 32-
// and 64-bit targets; the linker refuses an item more than 2 GiB away, so a
// position can't silently wrap. A reader turns the address into a file offset
// through the PT_LOAD segments and checks it against the file's size before use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quibor::format::index {

inline constexpr std::string_view note_section = ".note.quibor";
inline constexpr std::string_view note_owner = "quibor";  // stored with its NUL
inline constexpr std::uint32_t note_type = 1;
inline constexpr std::uint32_t version = 1;

inline constexpr std::size_t header_bytes = 8;
inline constexpr std::size_t entry_bytes = 16;
inline constexpr std::size_t key_bytes = 8;

enum Entry : std::size_t { digest_item, script_item, payload_item, build_info, digest_key, script_key, entry_count };

struct EntryName {
    std::string_view symbol;  // the symbol the runner reads the item by
    std::string_view label;   // as messages name it
};
inline constexpr std::array<EntryName, entry_count> entries = {{
    {"quibor_digest_item", "digest item"},
    {"quibor_script_item", "script item"},
    {"quibor_payload_item", "payload item"},
    {"quibor_build_info", "build-information block"},
    {"quibor_digest_key", "digest key"},
    {"quibor_script_key", "script key"},
}};

inline constexpr std::size_t descriptor_bytes = header_bytes + entry_count * entry_bytes;

}  // namespace quibor::format::index
