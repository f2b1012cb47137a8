// A gateway root without /bin/sh: the package can't start its shell, which is
// the fatal start failure on every machine, under qemu-user too. There a
// launcher that learns of the failed exec only from the child's exit status
// (127) would take it for a failed script: remove the record and the package
// although no script ran.
#include <gtest/gtest.h>

#include <map>

#include "gateway/gateway_root.h"
#include "support/package_builder.h"

namespace quibor::testing {
namespace {

constexpr std::string_view kPackage = "/data/package";
constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";

const fs::path& package_for(Arch arch) {
    static TempDir dir;
    static std::map<Arch, fs::path> built;
    if (auto it = built.find(arch); it != built.end()) return it->second;
    PackageInputs inputs;
    inputs.target = std::string(arch_name(arch));
    inputs.script = "exit 0\n";
    return built.emplace(arch, build_package(dir.path(), inputs, "shell-start-" + inputs.target)).first->second;
}

class ShellStartTest : public ::testing::TestWithParam<Arch> {
protected:
    void SetUp() override { QUIBOR_REQUIRE_GATEWAY(GetParam()); }
};

TEST_P(ShellStartTest, AMissingShellIsTheFatalStartFailureAndNothingIsCleanedUp) {
    GatewayRoot root(GetParam());
    root.put_executable(package_for(GetParam()), kPackage);
    fs::remove(root.host("/bin/sh"));
    write_file(root.host(kRecord), "an earlier record\n");

    const RunResult result = root.run({std::string(kPackage)});

    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 101) << result.describe();
    EXPECT_EQ(result.err.rfind("\nthread 'main' failed at src/main:143:10:\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("kind: NotFound"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(root.host("/tmp/quibor_upgrade.sh")));
    EXPECT_TRUE(fs::exists(root.host(kPackage)));
    EXPECT_EQ(read_file(root.host(kRecord)), "an earlier record\n");
}

INSTANTIATE_TEST_SUITE_P(Roots, ShellStartTest, ::testing::Values(Arch::native, Arch::aarch64, Arch::armhf),
                         [](const ::testing::TestParamInfo<Arch>& info) { return std::string(arch_name(info.param)); });

}  // namespace
}  // namespace quibor::testing
