// Another local account against the files the package makes, with a umask of
// 000: it must not be able to rewrite the stored script before the root
// shell reads it, nor the record.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

TEST(HostileUser, WithUmask000AnotherUserCannotWriteTheScriptAndTheRecordIsNotWritableByOthers) {
    QUIBOR_REQUIRE_SANDBOX();
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "acting as a second user needs root and setpriv (util-linux)";
    }
    Sandbox sandbox;
    PackageInputs inputs;
    // Run by the root shell: nobody (65534) tries to append to the script.
    inputs.script =
        "if /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
        "'echo \"echo evil\" >> /tmp/quibor_upgrade.sh' 2>/dev/null; then echo written; else echo refused; fi\n"
        "ls -ln /tmp/quibor_upgrade.sh\n";
    const fs::path package = build_package(sandbox.work(), inputs);
    RunResult result = sandbox.shell("umask 000; exec " + Sandbox::inside(package).string());
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(result.out.rfind("refused\n-rw------- ", 0), 0u) << result.out;
    struct stat record {};
    ASSERT_EQ(::stat((sandbox.etc() / "quibor-app-build-info.txt").c_str(), &record), 0);
    EXPECT_EQ(record.st_mode & 07777, 0644u);
}

// The script store's temporary file, between its creation and the fchmod that
// makes it 0600: with the fchmod turned into a no-op under strace, as if that
// moment lasted for ever, the stored script has the mode the file was created
// with. Under umask 000 it must still be its owner's alone: another user that
// watched /tmp and opened it there could rewrite what root then runs.
TEST(HostileUser, WithUmask000TheScriptIsPrivateFromTheMomentItIsCreated) {
    QUIBOR_REQUIRE_SANDBOX();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    const bool second_user = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
    Sandbox sandbox;
    PackageInputs inputs;
    inputs.script = "stat -c 'mode %a' /tmp/quibor_upgrade.sh\n";
    if (second_user) {
        inputs.script +=
            "if /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
            "': >> /tmp/quibor_upgrade.sh' 2>/dev/null; then echo opened; else echo refused; fi\n";
    }
    const fs::path package = build_package(sandbox.work(), inputs);
    RunResult result = sandbox.shell("umask 000; exec /usr/bin/strace -o /dev/null -e trace=fchmod "
                                     "-e inject=fchmod:retval=0 " +
                                     Sandbox::inside(package).string());
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    // Without root there is no second user to try; the mode says the same.
    EXPECT_EQ(result.out, second_user ? "mode 600\nrefused\n" : "mode 600\n");
}

}  // namespace
}  // namespace quibor::testing
