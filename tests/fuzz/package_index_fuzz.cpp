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

#include "package_reader/package_items.h"
#include "package/xz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view file(reinterpret_cast<const char*>(data), size);
    auto located = quibor::inspect::locate_items(file);
    if (!located) {
        if (located.error().empty()) {
            std::fprintf(stderr, "a refusal without a reason\n");
            std::abort();
        }
        return 0;
    }
    for (std::string_view item : located->items) {
        if (item.data() < file.data() || item.data() + item.size() > file.data() + file.size()) {
            std::fprintf(stderr, "an item outside the file\n");
            std::abort();
        }
    }
    (void)quibor::inspect::machine_name(located->elf);
    (void)quibor::inspect::glibc_floor(located->elf);
    (void)quibor::pack::check_payload_stream((*located)[quibor::image::index::payload_item]);
    return 0;
}
