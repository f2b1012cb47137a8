#include "support/raw_package.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quibor::testing {

fs::path link_raw_package(const fs::path& dir, const RawItems& items, const std::string& name) {
    const fs::path work = dir / (name + ".items");
    fs::create_directories(work);
    const std::pair<const char*, const std::string*> files[] = {
        {"quibor_digest_item", &items.digest_item},
        {"quibor_script_item", &items.script},
        {"quibor_payload_item", &items.payload},
        {"quibor_build_info", &items.build_info},
    };
    std::string source = ".section .rodata.quibor_test,\"a\"\n";
    for (const auto& [symbol, bytes] : files) {
        write_file(work / symbol, *bytes);
        source += std::string(".balign 8\n.globl ") + symbol + "\n" + symbol + ":\n.incbin \"" +
                  (work / symbol).string() + "\"\n" + symbol + "_end:\n.balign 8\n.globl " + symbol + "_size\n" +
                  symbol + "_size: .8byte " + symbol + "_end - " + symbol + "\n";
    }
    source +=
        ".globl quibor_digest_key\nquibor_digest_key: .8byte 0\n"
        ".globl quibor_script_key\nquibor_script_key: .8byte 0\n"
        ".section .note.GNU-stack,\"\",%progbits\n";
    write_file(work / "image.S", source);

    const fs::path output = dir / name;
    const fs::path library = fs::path(QUIBOR_BUILD_DIR) / "lib/quibor/native/libquibor_runner.a";
    RunResult result = run_process({"g++", "-o", output.string(), (work / "image.S").string(), library.string(),
                                    "-static-libstdc++", "-static-libgcc", "-Wl,--as-needed", "-pie"});
    if (!result.exited || result.exit_code != 0) {
        ADD_FAILURE() << "linking a raw package failed: " << result.describe();
        throw std::runtime_error("link failed");
    }
    return output;
}

}  // namespace quibor::testing
