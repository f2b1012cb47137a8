// What the ELF tools make of a package: readelf -a reads every part of it
// without a complaint, and eu-elflint --gnu (elfutils, which knows the ELF
// rules independently of binutils) finds nothing wrong, for each target's
// package as quibor-pack writes it, signed, and stripped again by the
// machine's binutils.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder/pack_helpers.h"
#include "support/glibc_floor_check.h"
#include "support/process.h"
#include "support/signing/keys.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::RunOptions;
using quibor::testing::RunResult;
using quibor::testing::TempDir;
using quibor::testing::base_environment;
using quibor::testing::run_process;
using testing::have_program;

struct TargetCase {
    std::string target;
    std::string strip;  // binutils' strip for the machine
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, which
// would otherwise appear as raw bytes.
void PrintTo(const TargetCase& c, std::ostream* out) { *out << c.target; }

class PackElf : public ::testing::TestWithParam<TargetCase> {};

RunResult run(const std::vector<std::string>& argv) {
    RunOptions options;
    options.env = base_environment();
    // A fixed time for tools that honour this variable, so that their output does not depend on
    // when the test runs.
    options.env["SOURCE_DATE_EPOCH"] = "1700000000";
    return run_process(argv, options);
}

TEST_P(PackElf, ReadelfAndElflintFindNothingWrongWithAPackageSignedOrStripped) {
    const TargetCase& c = GetParam();
    // The runner is looked up relative to the tool: a tool at /x/bin/quibor-pack with target armhf
    // leads to /x/lib/quibor/armhf/quibor-runner.
    const fs::path runner =
        fs::path(testing::pack_tool()).parent_path().parent_path() / "lib" / "quibor" / c.target / "quibor-runner";
    if (!fs::exists(runner)) {
        // FAIL returns from the test, so the skip below is reached only where the runners are
        // optional.
        if (floor_check::required()) FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but there is no " << runner;
        GTEST_SKIP() << "no prebuilt runner " << runner;
    }
    for (const std::string& program : {std::string("readelf"), std::string("eu-elflint"), c.strip})
        if (!have_program(program)) GTEST_SKIP() << "no " << program << " (binutils, elfutils)";

    TempDir dir;
    const auto keys = quibor::testing::write_key_files(dir.path(), "release", 7);
    const std::vector<std::string> sample = {
        testing::pack_tool(), "-q", "--tree", testing::sample_tree(), "--script",
        (fs::path(QUIBOR_SOURCE_DIR) / "sample" / "upgrade.sh").string(), "--build-info", testing::sample_build_info(),
        "--target", c.target};
    const fs::path plain = dir / "package", signed_package = dir / "signed", stripped = dir / "stripped";
    // Works on a copy of the shared arguments, so the options of one package do not leak into the
    // next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = sample;
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    // The order matters: strip reads the plain package, which the first command has to write
    // before the third one runs. The stripped package therefore comes from the unsigned one.
    for (const auto& argv : {with({"-o", plain.string()}),
                             with({"--sign-key", keys.private_pem.string(), "-o", signed_package.string()}),
                             std::vector<std::string>{c.strip, "--strip-all", "-o", stripped.string(),
                                                      plain.string()}}) {
        const RunResult made = run(argv);
        // An assertion rather than an expectation, because the checks below need all three files
        // to exist.
        ASSERT_TRUE(made.exited && made.exit_code == 0) << made.describe();
    }

    // Expectations let the loop go on after a bad package, and the trace names the one that each
    // failure belongs to.
    for (const fs::path& package : {plain, signed_package, stripped}) {
        SCOPED_TRACE(package.filename().string());
        const RunResult readelf = run({"readelf", "-aW", package.string()});
        EXPECT_TRUE(readelf.exited && readelf.exit_code == 0) << readelf.describe();
        // readelf can warn about a malformed part and still exit with 0, so its error output has
        // to be empty as well.
        EXPECT_EQ(readelf.err, "");
        const RunResult lint = run({"eu-elflint", "--gnu", package.string()});
        EXPECT_TRUE(lint.exited && lint.exit_code == 0) << lint.out << lint.err;
    }
}

// The last argument names each case after its target, giving test names that end in /native,
// /aarch64 or /armhf. GoogleTest requires such names to be unique and without dashes, which a new
// target has to respect.
INSTANTIATE_TEST_SUITE_P(Targets, PackElf,
                         ::testing::Values(TargetCase{"native", "strip"},
                                           TargetCase{"aarch64", "aarch64-linux-gnu-strip"},
                                           TargetCase{"armhf", "arm-linux-gnueabihf-strip"}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.target; });

}  // namespace
}  // namespace quibor::pack
