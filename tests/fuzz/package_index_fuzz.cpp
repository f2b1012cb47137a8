// quibor-inspect's reading of files it cannot trust: the ELF headers, the
// notes, the index, the version-needed records and the payload's .xz
// headers and index. No crash, no read outside the file, and every item the
// index gives lies inside the file.
//
// Seeds: small images of each target linked with the generated image source
// (stand-in main, so they stay a few KiB), and a text file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "examine/package_file.h"
#include "examine/package_items.h"
#include "examine/xz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = quibor::inspect::PackageFile::in_memory(bytes, "fuzzed");
    auto located = quibor::inspect::locate_items(file);
    if (!located) {
        if (located.error().message.empty() || located.error().read_failed) {
            std::fprintf(stderr, "a refusal without a reason, or a read outside the file\n");
            std::abort();
        }
        return 0;
    }
    for (quibor::inspect::Region item : located->items) {
        if (item.offset > size || item.size > size - item.offset) {
            std::fprintf(stderr, "an item outside the file\n");
            std::abort();
        }
    }
    (void)quibor::inspect::machine_name(located->elf);
    if (auto floor = quibor::inspect::glibc_floor(file, located->elf); !floor && floor.error().read_failed) {
        std::fprintf(stderr, "a read outside the file\n");
        std::abort();
    }
    (void)quibor::pack::check_payload_stream(bytes.substr(located->items[quibor::format::items::payload_item].offset,
                                                          located->items[quibor::format::items::payload_item].size));
    return 0;
}
