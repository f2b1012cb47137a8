#include "runner/items.h"

#include "format/item_table.h"
#include "host/fatal.h"

namespace table_format = quibor::format::items;

// In the section the link places last, in a read-only segment of its own:
// the prebuilt runner's reserved table (src/item_table.cpp), filled in by
// quibor-pack, or the one a --cxx link assembles with the items.
extern "C" const table_format::Table quibor_item_table;

namespace quibor::image {
namespace {

const table_format::Table& table() {
    // Read from memory, never from what a compiler might know of an initializer.
    const table_format::Table* at = &quibor_item_table;
    asm("" : "+r"(at));
    static const bool checked = table_format::well_formed(*at);
    if (!checked)
        host::fatal_failure(host::Location::here(),
                            "the package's item table is damaged or holds no items; the package cannot run");
    return *at;
}

std::string_view view(table_format::Entry entry) {
    const table_format::Table& items = table();
    const table_format::Place& place = items.entries[entry];
    return {reinterpret_cast<const char*>(&items) + place.offset, static_cast<std::size_t>(place.length)};
}

Key key(table_format::Entry entry) {
    return Key{reinterpret_cast<const unsigned char*>(view(entry).data()), table_format::key_bytes};
}

}  // namespace

std::string_view digest_item() { return view(table_format::digest_item); }
std::string_view script_item() { return view(table_format::script_item); }
std::string_view payload_item() { return view(table_format::payload_item); }
std::string_view build_info_block() { return view(table_format::build_info); }
Key digest_key() { return key(table_format::digest_key); }
Key script_key() { return key(table_format::script_key); }

}  // namespace quibor::image
