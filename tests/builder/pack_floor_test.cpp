// Packages of every target load on the oldest glibc of their machine, and the
// runner's share of a package stays small. No glibc older than the build
// host's is at hand, so the floor is read from the binary: the versions it
// needs (readelf -V), the libraries it names, the symbols it imports, its
// hash table and its segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "builder/pack_helpers.h"
#include "support/glibc_floor_check.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::run_process;
using quibor::testing::TempDir;
using testing::summary_field;
using namespace quibor::floor_check;

struct TargetCase {
    std::string target;
    std::string machine;  // as the summary names it
    std::string floor;    // the machine's first glibc
    std::vector<std::string> needed;
    std::string compiler;  // empty: the build host's own
};

void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.target; }

const std::vector<TargetCase> kTargets = {
    {"native", "x86_64", "2.2.5", {"libc.so.6"}, ""},
    {"x86_64", "x86_64", "2.2.5", {"libc.so.6"}, ""},
    {"aarch64", "aarch64", "2.17", {"libc.so.6"}, "aarch64-linux-gnu-g++"},
    {"armhf", "armhf", "2.4", {"libc.so.6"}, "arm-linux-gnueabihf-g++"},
};

class PackFloor : public ::testing::TestWithParam<TargetCase> {};

TEST_P(PackFloor, PackageNeedsNoGlibcAboveTheFloorAndTheRunnerShareFitsTheBudget) {
    const TargetCase& c = GetParam();
    if (!c.compiler.empty()) {
        const fs::path library =
            fs::path(testing::pack_tool()).parent_path().parent_path() / "lib" / "quibor" / c.target / "quibor-runner";
        std::string missing;
        if (!fs::exists(library)) missing = "no prebuilt runner " + library.string();
        if (!missing.empty()) {
            if (required()) FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but " << missing;
            GTEST_SKIP() << missing;
        }
    }
    TempDir dir;
    const fs::path package = dir / "package";
    const auto built = run_process({testing::pack_tool(), "--tree", testing::sample_tree(), "--script",
                                    (fs::path(QUIBOR_SOURCE_DIR) / "sample" / "upgrade.sh").string(),
                                    "--build-info", testing::sample_build_info(), "--target", c.target, "-o",
                                    package.string()});
    ASSERT_TRUE(built.exited && built.exit_code == 0) << built.describe();
    EXPECT_EQ(summary_field(built.out, "target"), c.machine + " (glibc >= " + c.floor + ")");

    const auto versions = run_process({"readelf", "-VW", package.string()});
    ASSERT_EQ(versions.exit_code, 0) << versions.describe();
    const auto needs = glibc_version_needs(versions.out);
    EXPECT_FALSE(needs.empty()) << versions.out;
    for (const std::string& need : needs) {
        EXPECT_LE(version_numbers(need), version_numbers(c.floor))
            << "needs GLIBC_" << need << ", above the floor " << c.floor << ":\n"
            << versions.out;
    }

    const auto dynamic = run_process({"readelf", "-dW", package.string()});
    EXPECT_EQ(needed_libraries(dynamic.out), c.needed) << dynamic.out;
    // Loaders before glibc 2.5 know only the SysV hash table.
    EXPECT_NE(dynamic.out.find("(HASH)"), std::string::npos) << "no DT_HASH:\n" << dynamic.out;
    // x86-64 loaders before glibc 2.3 have no thread-local storage.
    const auto segments = run_process({"readelf", "-lW", package.string()});
    EXPECT_EQ(segments.out.find("\n  TLS "), std::string::npos) << "a PT_TLS segment:\n" << segments.out;

    const auto symbols = run_process({"readelf", "-W", "--dyn-syms", package.string()});
    ASSERT_EQ(symbols.exit_code, 0) << symbols.describe();
    const auto listed = dynamic_symbols(symbols.out);
    EXPECT_FALSE(listed.empty()) << symbols.out;
    for (const DynamicSymbol& symbol : listed) {
        // The stand-ins for glibc's newer entry points must bind only the package's own references.
        EXPECT_FALSE(symbol.defined) << "exports " << symbol.name;
        EXPECT_FALSE(from_libpthread(symbol.name)) << "needs " << symbol.name << ", in libpthread before 2.34";
    }

    // Everything but the four items and the two 8-byte keys is the runner's.
    std::size_t items = 16;
    for (const char* field : {"digest item", "script item", "payload item", "build info"}) {
        const auto value = summary_field(built.out, field);
        ASSERT_TRUE(value.has_value()) << field << " missing from\n" << built.out;
        items += std::stoul(*value);
    }
    const std::size_t share = fs::file_size(package) - items;
    std::cout << "runner's share of a " << c.target << " package: " << share << " bytes (" << share / 1024
              << " KiB)\n";
    RecordProperty("runner_share_bytes", std::to_string(share));
    EXPECT_LE(share, 300u * 1024) << "the runner's share exceeds 300 KiB";
}

INSTANTIATE_TEST_SUITE_P(Targets, PackFloor, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.target; });

TEST(PackFloorCheck, ReadsVersionNeedsAndLibpthreadSymbols) {
    const std::string readelf =
        "Version symbols section '.gnu.version' contains 3 entries:\n"
        "  000:   0 (*local*)       2 (GLIBC_2.99)\n"
        "Version needs section '.gnu.version_r' contains 1 entry:\n"
        "  000000: Version: 1  File: libc.so.6  Cnt: 2\n"
        "  0x0010:   Name: GLIBC_2.17  Flags: none  Version: 2\n"
        "  0x0020:   Name: GLIBC_2.2.5  Flags: none  Version: 3\n";
    EXPECT_EQ(glibc_version_needs(readelf), (std::vector<std::string>{"2.17", "2.2.5"}));
    EXPECT_LT(version_numbers("2.2.5"), version_numbers("2.17"));
    EXPECT_LT(version_numbers("2.17"), version_numbers("2.34"));
    EXPECT_GT(version_numbers("2.3"), version_numbers("2.2.5"));
    EXPECT_TRUE(from_libpthread("pthread_once"));
    EXPECT_TRUE(from_libpthread("__pthread_key_create"));
    EXPECT_TRUE(from_libpthread("pthread_mutex_trylock"));
    EXPECT_FALSE(from_libpthread("pthread_mutex_lock"));
    EXPECT_FALSE(from_libpthread("posix_spawnp"));
}

}  // namespace
}  // namespace quibor::pack
