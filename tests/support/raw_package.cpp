/*
 * Writes an assembly file that holds the item table and the given bytes, then has g++ link it with
 * the runner library into an executable. The items go in as they are, without the packing tool and
 * its checks. The assembler computes the offsets from labels, so only the sizes come from here.
 */
#include "support/raw_package.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quibor::testing {

fs::path link_raw_package(const fs::path& dir, const RawItems& items, const std::string& name) {
    const fs::path work = dir / (name + ".items");
    fs::create_directories(work);
    // Each name serves as assembly label and as file name in the work folder. The table entries
    // and the data follow the order of this array.
    const std::pair<const char*, const std::string*> files[] = {
        {"quibor_digest_item", &items.digest_item},
        {"quibor_script_item", &items.script},
        {"quibor_payload_item", &items.payload},
        {"quibor_build_info", &items.build_info},
    };
    // The item table of format/item_table.h, written out by hand: offsets
    // from labels, the keys all zero.
    std::string source =
        ".section .quibor.items,\"a\",%progbits\n.balign 16\n.globl quibor_item_table\nquibor_item_table:\n.Ltable:\n"
        ".ascii \"quibor item tbl\\0\"\n.4byte 1, 6\n.8byte items_end - .Ltable\n";
    // An entry is an offset from the table's start and a byte count; the default script "exit 0\n"
    // gets 7. The count can't be taken from the distance between labels, because alignment pads
    // the data to 16 bytes.
    for (const auto& [symbol, bytes] : files)
        source += std::string(".8byte ") + symbol + " - .Ltable, " + std::to_string(bytes->size()) + "\n";
    source += ".8byte digest_key - .Ltable, 8\n.8byte script_key - .Ltable, 8\n";
    for (const auto& [symbol, bytes] : files) {
        write_file(work / symbol, *bytes);
        source += std::string(".balign 16\n") + symbol + ":\n";
        // An empty item keeps its label and a size of 0. An empty payload therefore has the same
        // offset as the build info after it.
        if (!bytes->empty()) source += ".incbin \"" + (work / symbol).string() + "\"\n";
    }
    source +=
        ".balign 16\ndigest_key: .8byte 0\n.balign 16\nscript_key: .8byte 0\n.balign 16\nitems_end:\n"
        ".section .note.GNU-stack,\"\",%progbits\n";
    write_file(work / "image.S", source);

    const fs::path output = dir / name;
    const fs::path lib = fs::path(QUIBOR_BUILD_DIR) / "lib/quibor/native";
    // No options are passed, so g++ is looked up in the PATH of base_environment().
    RunResult result = run_process({"g++", "-o", output.string(), (work / "image.S").string(),
                                    (lib / "libquibor_runner.a").string(), "-static-libstdc++", "-static-libgcc",
                                    "-Wl,--as-needed", "-pie", "-Wl,-T," + (lib / "item_segment.ld").string()});
    if (!result.exited || result.exit_code != 0) {
        ADD_FAILURE() << "linking a raw package failed: " << result.describe();
        throw std::runtime_error("link failed");
    }
    return output;
}

}  // namespace quibor::testing
