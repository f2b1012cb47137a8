#include <gtest/gtest.h>

#include <sstream>

#include "builder/pack_helpers.h"
#include "builder/image/image_source.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

using quibor::testing::read_file;
using quibor::testing::run_process;

struct Symbol {
    std::uint64_t value = 0;
    std::uint64_t size = 0;
    std::string bind;
    std::string section;
};

// The defined symbols of an object file, from readelf.
std::map<std::string, Symbol> symbols_of(const std::string& readelf, const std::string& object) {
    auto listed = run_process({readelf, "-sW", object});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::map<std::string, Symbol> symbols;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (!name.starts_with("quibor_")) continue;
        symbols[name] = {std::stoull(value, nullptr, 16), std::stoull(size, nullptr, 0), bind, ndx};
    }
    return symbols;
}

// The generated source assembles for every target into read-only data, and
// each symbol starts at its item's bytes with the right size.
TEST(PackImageSource, AssemblesForEachTargetWithEveryItemInPlace) {
    ImageItems items;
    items.digest_item = "0123456789ABCDEF";
    items.script_item = std::string("\0scr\0ipt\xff", 10);
    items.payload_item = std::string(100000, 'p') + "YZ";
    items.build_info = "";  // an empty item still has its symbols
    items.digest_key = {1, 2, 3, 4, 5, 6, 7, 8};
    items.script_key = {0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1};

    struct Target {
        std::string cxx, objcopy, readelf, machine;
    };
    const Target targets[] = {{"g++", "objcopy", "readelf", "X86-64"},
                              {"aarch64-linux-gnu-g++", "aarch64-linux-gnu-objcopy", "aarch64-linux-gnu-readelf",
                               "AArch64"}};
    for (const Target& target : targets) {
        SCOPED_TRACE(target.cxx);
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
        auto header = run_process({target.readelf, "-hSW", object});
        EXPECT_NE(header.out.find(target.machine), std::string::npos) << header.out;
        // Read-only (flag A without W) and a non-executable stack.
        std::istringstream lines(header.out);
        bool found = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(".rodata.quibor_image") == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.find(" A "), std::string::npos) << line;
        }
        EXPECT_TRUE(found) << header.out;
        EXPECT_NE(header.out.find(".note.GNU-stack"), std::string::npos);

        std::string section_file = dir->file("section.bin");
        auto copied =
            run_process({target.objcopy, "-O", "binary", "--only-section=.rodata.quibor_image", object, section_file});
        ASSERT_EQ(copied.exit_code, 0) << copied.err;
        std::string section = read_file(section_file);
        auto symbols = symbols_of(target.readelf, object);

        auto bytes_of = [&](const std::string& name) {
            const Symbol& s = symbols.at(name);
            EXPECT_EQ(s.bind, "GLOBAL") << name;
            return section.substr(s.value, s.size);
        };
        auto size_of = [&](const std::string& name) {
            std::string value = bytes_of(name + "_size");
            EXPECT_EQ(value.size(), 8u);
            EXPECT_EQ(symbols.at(name + "_size").value % 8, 0u);
            std::uint64_t n = 0;
            for (int i = 7; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(value[static_cast<std::size_t>(i)]);
            return n;
        };
        const std::pair<std::string, const std::string*> item_symbols[] = {
            {"quibor_digest_item", &items.digest_item},
            {"quibor_script_item", &items.script_item},
            {"quibor_payload_item", &items.payload_item},
            {"quibor_build_info", &items.build_info}};
        for (const auto& [name, bytes] : item_symbols) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(symbols.contains(name) && symbols.contains(name + "_size"));
            EXPECT_TRUE(bytes_of(name) == *bytes);
            EXPECT_EQ(size_of(name), bytes->size());
        }
        EXPECT_EQ(bytes_of("quibor_digest_key"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
        EXPECT_EQ(bytes_of("quibor_script_key"), std::string("\xf8\xf7\xf6\xf5\xf4\xf3\xf2\xf1"));
    }
}

}  // namespace
}  // namespace quibor::pack
