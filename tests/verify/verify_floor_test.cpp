// quibor-verify of every target loads on the oldest glibc of its machine,
// needs nothing but libc.so.6, stays small, and checks a signature there
// (under qemu-user for the foreign machines).
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "support/glibc_floor_check.h"
#include "verify/signing.h"

namespace quibor::testing {
namespace {

using namespace quibor::floor_check;

struct TargetCase {
    std::string target;
    // Highest GLIBC_ version the tool may need, without the prefix. It is split into numbers
    // before it is compared.
    std::string floor;
    std::string emulator;  // with its -L root; empty: the build host runs it
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.target; }

class VerifyFloor : public ::testing::TestWithParam<TargetCase> {};

// A shell is needed because command -v is a shell builtin. The program name goes into the command
// line as it stands, so it must be a plain word.
bool have(const std::string& program) {
    return run_process({"sh", "-c", "command -v " + program}, {.env = base_environment()}).exit_code == 0;
}

TEST_P(VerifyFloor, NeedsNoGlibcAboveTheFloorNorAnyOtherLibraryAndFitsTheBudget) {
    const TargetCase& c = GetParam();
    const fs::path tool = verify_tool(c.target);
    if (!fs::exists(tool)) {
        const std::string missing = "no " + tool.string() + " (its cross compiler or libsodium-dev is missing)";
        if (required()) FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but " << missing;
        GTEST_SKIP() << missing;
    }
    const auto versions = run_process({"readelf", "-VW", tool.string()});
    ASSERT_EQ(versions.exit_code, 0) << versions.describe();
    // An empty list would let the loop below pass without comparing anything, so it counts as a
    // failure of its own.
    const auto needs = glibc_version_needs(versions.out);
    EXPECT_FALSE(needs.empty()) << versions.out;
    // Versions are compared as numbers because as text "2.17" would sort before "2.4".
    for (const std::string& need : needs)
        EXPECT_LE(version_numbers(need), version_numbers(c.floor)) << "needs GLIBC_" << need << ":\n" << versions.out;

    const auto dynamic = run_process({"readelf", "-dW", tool.string()});
    EXPECT_EQ(needed_libraries(dynamic.out), std::vector<std::string>{"libc.so.6"}) << dynamic.out;
    // Loaders before glibc 2.5 know only DT_HASH and cannot look symbols up through DT_GNU_HASH,
    // and the floors 2.2.5 and 2.4 lie below that.
    EXPECT_NE(dynamic.out.find("(HASH)"), std::string::npos) << "no DT_HASH:\n" << dynamic.out;
    const auto segments = run_process({"readelf", "-lW", tool.string()});
    // The newline and the indent match a row of the program header table, not the letters TLS
    // elsewhere in the output.
    EXPECT_EQ(segments.out.find("\n  TLS "), std::string::npos) << "a PT_TLS segment:\n" << segments.out;
    const auto symbols = run_process({"readelf", "-W", "--dyn-syms", tool.string()});
    // Since glibc 2.34 libpthread's functions are in libc itself, so linking on a newer host would
    // not reveal such a need; on an older system libc.so.6 alone would lack the symbol.
    for (const DynamicSymbol& symbol : dynamic_symbols(symbols.out)) {
        EXPECT_FALSE(symbol.defined) << "exports " << symbol.name;
        EXPECT_FALSE(from_libpthread(symbol.name)) << "needs " << symbol.name << ", in libpthread before 2.34";
    }

    const auto sections = run_process({"readelf", "-SW", tool.string()});
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";
    std::cout << c.target << " quibor-verify: " << fs::file_size(tool) << " bytes\n";
    // The limit is 204800 bytes.
    EXPECT_LE(fs::file_size(tool), 200u * 1024);

    std::vector<std::string> argv;
    // The emulator's words go in front of the tool: "qemu-arm -L /usr/arm-linux-gnueabihf" becomes
    // three arguments. The checks on the file above need no emulator, so they have already run
    // when this part is skipped.
    if (!c.emulator.empty()) {
        std::istringstream words(c.emulator);
        for (std::string word; words >> word;) argv.push_back(word);
        if (!have(argv.front())) {
            if (required()) FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but there is no " << argv.front();
            GTEST_SKIP() << "no " << argv.front() << " to run it";
        }
    }
    TempDir dir;
    const KeyPair key = key_pair(3);
    // The content need not be a runnable package, since without --exec only the signature is
    // checked.
    write_file(dir / "package", signed_file(std::string(5000, 'p'), key));
    argv.insert(argv.end(), {tool.string(), "--key", write_public_pem(dir / "key.pem", key).string(), (dir / "package").string()});
    const auto run = run_process(argv, {.env = base_environment()});
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.out, (dir / "package").string() + ": signature valid (key " + key.id + ")\n");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, VerifyFloor,
    ::testing::Values(TargetCase{"native", "2.2.5", ""},
                      TargetCase{"aarch64", "2.17", "qemu-aarch64 -L /usr/aarch64-linux-gnu"},
                      TargetCase{"armhf", "2.4", "qemu-arm -L /usr/arm-linux-gnueabihf"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.target; });

}  // namespace
}  // namespace quibor::testing
