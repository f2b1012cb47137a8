// The sandboxes themselves: from inside, the checkout and the build tree are
// hidden wherever they lie (as a checkout under /tmp is hidden by the /tmp
// bind), and the test's files are reached through the paths the sandbox
// provides.
#include <gtest/gtest.h>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

TEST(SandboxTest, TheCheckoutIsHiddenAndTheTestsFilesAreProvided) {
    QUIBOR_REQUIRE_SANDBOX();
    Sandbox sandbox;
    write_file(sandbox.work() / "note", "here\n");
    const fs::path package = build_package(sandbox.work(), PackageInputs{});
    const std::string command =
        "ls -A '" + fs::weakly_canonical(QUIBOR_SOURCE_DIR).string() + "' '" +
        fs::weakly_canonical(QUIBOR_BUILD_DIR).string() + "'; echo \"[$(pwd)]\"; cat '" +
        Sandbox::inside(sandbox.work() / "note").string() + "'; '" + Sandbox::inside(package).string() + "' -i";
    RunResult result = sandbox.shell(command);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    // Both listings are empty.
    EXPECT_EQ(result.out.find("CMakeLists.txt"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("CMakeCache.txt"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("[/]\nhere\n" + std::string(kSampleBuildInfo)), std::string::npos) << result.out;
    EXPECT_EQ(Sandbox::inside(sandbox.work()).string().rfind("/run/quibor/test-work/", 0), 0u);
    EXPECT_THROW(Sandbox::inside("/usr/bin/env"), std::invalid_argument);
}

}  // namespace
}  // namespace quibor::testing
