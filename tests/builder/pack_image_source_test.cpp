/*
 * Compares two independent ways of laying out the same items. The test builds the expected section
 * in memory from the table that lay_out returns, then has each installed cross compiler assemble
 * the source from write_image_source, cuts the section out with objcopy and compares the bytes.
 * Before that it reads the object's headers and symbols with readelf, since the extracted bytes
 * say nothing of flags or symbol binding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "builder/image/image_source.h"
#include "builder/image/placement.h"
#include "builder/pack_helpers.h"
#include "format/item_table.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

using quibor::testing::read_file;
using quibor::testing::run_process;

ImageItems odd_items() {
    ImageItems items;
    items.digest_item = "0123456789ABCDEF";
    // The length is spelled out because a plain C string would stop at the first NUL. Ten bytes
    // are the nine written ones and the literal's own closing NUL.
    items.script_item = std::string("\0scr\0ipt\xff", 10);
    // 100002 bytes is no multiple of 4 or 8, so whatever follows the payload cannot be aligned by
    // luck.
    items.payload_item = std::string(100000, 'p') + "YZ";
    items.build_info = "";  // an empty item still has its place
    items.digest_key = {1, 2, 3, 4, 5, 6, 7, 8};
    items.script_key = {0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1};
    return items;
}

// The item section --cxx assembles for every target is, byte for byte, the
// one quibor-pack lays out in a prebuilt runner: the assembler works out the
// table from labels, the layout from sizes, and both must agree.
TEST(PackImageSource, AssemblesForEachTargetTheSectionThePlacementLaysOut) {
    const ImageItems items = odd_items();
    const format::items::Table table = lay_out(items);
    std::string expected(reinterpret_cast<const char*>(&table), sizeof table);
    // The string must reach its full size before the items go in, because replace throws for an
    // offset past the end. Bytes that no item covers stay zero, so padding is compared too.
    expected.resize(table.segment_bytes, '\0');
    // The order here must be that of the table's entries, as the loop below pairs the two by
    // index.
    const std::string_view bytes[] = {items.digest_item, items.script_item, items.payload_item, items.build_info,
                                      {reinterpret_cast<const char*>(items.digest_key.data()), 8},
                                      {reinterpret_cast<const char*>(items.script_key.data()), 8}};
    for (std::size_t entry = 0; entry < format::items::entry_count; ++entry)
        expected.replace(table.entries[entry].offset, bytes[entry].size(), bytes[entry]);

    struct Target {
        std::string cxx, objcopy, readelf, machine;
    };
    const Target targets[] = {
        {"g++", "objcopy", "readelf", "X86-64"},
        {"aarch64-linux-gnu-g++", "aarch64-linux-gnu-objcopy", "aarch64-linux-gnu-readelf", "AArch64"},
        {"arm-linux-gnueabihf-g++", "arm-linux-gnueabihf-objcopy", "arm-linux-gnueabihf-readelf", "ARM"}};
    for (const Target& target : targets) {
        SCOPED_TRACE(target.cxx);
        // A missing compiler skips its own target only; the others are still checked.
        if (!testing::have_program(target.cxx)) {
            std::cout << "skipping " << target.cxx << ": not installed\n";
            continue;
        }
        auto dir = TempDir::create();
        ASSERT_TRUE(dir);
        auto source = write_image_source(items, *dir);
        ASSERT_TRUE(source) << source.error().message;
        std::string object = dir->file("image.o");
        auto assembled = run_process({target.cxx, "-c", *source, "-o", object});
        ASSERT_EQ(assembled.exit_code, 0) << assembled.err;
        auto header = run_process({target.readelf, "-hSsW", object});
        EXPECT_NE(header.out.find(target.machine), std::string::npos) << header.out;
        // Read-only (flag A without W), a global table symbol, a non-executable stack.
        std::istringstream lines(header.out);
        bool found = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" .quibor.items ") == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.find(" A "), std::string::npos) << line;
        }
        EXPECT_TRUE(found) << header.out;
        // The 4 is readelf's section index column, so this also pins where the symbol's section
        // stands in the object: another section placed before it would change the number.
        EXPECT_NE(header.out.find("GLOBAL DEFAULT    4 quibor_item_table"), std::string::npos) << header.out;
        EXPECT_NE(header.out.find(".note.GNU-stack"), std::string::npos);

        std::string section_file = dir->file("section.bin");
        // Binary output holds the bare contents of the one section, without ELF headers, so it can
        // be compared directly.
        auto copied = run_process({target.objcopy, "-O", "binary", "--only-section=.quibor.items", object, section_file});
        ASSERT_EQ(copied.exit_code, 0) << copied.err;
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of over 100000
        // bytes.
        EXPECT_TRUE(read_file(section_file) == expected);
    }
}

}  // namespace
}  // namespace quibor::pack
