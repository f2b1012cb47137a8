#include "support/signing/regions.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "format/item_table.h"
#include "examine/package_items.h"

namespace quibor::testing {
namespace {

namespace index = format::items;

// The middle of the longest run of zero bytes that lies in no item: padding.
std::size_t padding_offset(std::string_view file, const inspect::PackageItems& items) {
    auto in_item = [&](std::size_t at) {
        return std::any_of(items.items.begin(), items.items.end(), [&](const inspect::Region& item) {
            return at >= item.offset && at < item.offset + item.size;
        });
    };
    std::size_t best = 0, best_length = 0, length = 0;
    for (std::size_t at = 0; at < file.size(); ++at) {
        length = file[at] == '\0' && !in_item(at) ? length + 1 : 0;
        if (length > best_length) {
            best_length = length;
            best = at - length / 2;
        }
    }
    return best;
}

}  // namespace

std::vector<FlipRegion> signed_package_regions(std::string_view file) {
    const inspect::PackageFile package = inspect::PackageFile::in_memory(file, "unsigned");
    auto items = inspect::locate_items(package);
    if (!items) throw std::runtime_error("the package has no item table");
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64) throw std::runtime_error("not a 64-bit package");
    // The item table starts the last PT_LOAD segment.
    std::size_t table = 0;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) table = segment.p_offset;
    }
    std::vector<FlipRegion> regions = {
        {"ELF magic", 1, Broken::signed_bytes},
        {"ELF machine", offsetof(Elf64_Ehdr, e_machine), Broken::signed_bytes},
        {"ELF entry point", offsetof(Elf64_Ehdr, e_entry), Broken::signed_bytes},
        {"first program header", header.e_phoff + offsetof(Elf64_Phdr, p_offset), Broken::signed_bytes},
        {"last program header", header.e_phoff + (header.e_phnum - 1u) * sizeof(Elf64_Phdr) + 1, Broken::signed_bytes},
        {"section headers", header.e_shoff + sizeof(Elf64_Shdr) + 4, Broken::signed_bytes},
        // The table's magic, its version, and the payload item's place.
        {"item table's magic", table + 1, Broken::signed_bytes},
        {"item table's version", table + offsetof(index::Table, version), Broken::signed_bytes},
        {"item table's entry of the payload item",
         table + offsetof(index::Table, entries) + index::payload_item * sizeof(index::Place), Broken::signed_bytes},
        {"padding", padding_offset(file, *items), Broken::signed_bytes},
        {"last byte before the trailer", file.size() - 1, Broken::signed_bytes},
    };
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0)
            regions.push_back({"runner code", segment.p_offset + segment.p_filesz / 2, Broken::signed_bytes});
    }
    for (std::size_t entry = 0; entry < index::entry_count; ++entry) {
        const inspect::Region item = items->items[entry];
        const auto start = static_cast<std::size_t>(item.offset);
        const std::string label(index::labels[entry]);
        regions.push_back({label + " start", start, Broken::signed_bytes});
        regions.push_back({label + " end", start + static_cast<std::size_t>(item.size) - 1, Broken::signed_bytes});
    }
    const std::size_t trailer = file.size();
    regions.insert(regions.end(), {
        {"trailer magic", trailer, Broken::magic},
        {"trailer magic's NUL", trailer + 5, Broken::magic},
        {"trailer version", trailer + 6, Broken::version},
        {"key id", trailer + 8, Broken::key_id},
        {"key id's last byte", trailer + 15, Broken::key_id},
        {"length", trailer + 16, Broken::length},
        {"length's top byte", trailer + 23, Broken::length},
        {"signature start", trailer + 24, Broken::signature},
        {"signature middle", trailer + 56, Broken::signature},
        {"signature end", trailer + 87, Broken::signature},
    });
    return regions;
}

std::string flipped(std::string bytes, std::size_t at) {
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0xff);
    return bytes;
}

}  // namespace quibor::testing
