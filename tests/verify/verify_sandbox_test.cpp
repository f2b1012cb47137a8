// Signed packages run through quibor-verify --exec in sandboxes: a whole
// upgrade, and a package file replaced while quibor-verify is stalled (by
// strace) between opening it and running it, which must never run the
// replacement.
#include <gtest/gtest.h>

#include "support/package_builder.h"
#include "support/sandbox.h"
#include "verify/signing.h"

namespace quibor::testing {
namespace {

const fs::path kSampleTree = fs::path(QUIBOR_SOURCE_DIR) / "sample/tree";

// quibor-verify and the key where the sandbox sees them.
struct SandboxedVerify {
    Sandbox sandbox;
    KeyPair key = key_pair(9);
    fs::path tool = sandbox.work() / "quibor-verify";
    fs::path pem = write_public_pem(sandbox.work() / "key.pem", key);

    SandboxedVerify() {
        fs::copy_file(verify_tool(), tool);
        fs::permissions(tool, fs::perms(0755));
    }

    fs::path signed_package(const PackageInputs& inputs, const std::string& name) const {
        const fs::path unsigned_package = build_package(sandbox.work(), inputs, name + ".unsigned");
        const fs::path package = sandbox.work() / name;
        write_file(package, signed_file(read_file(unsigned_package), key), fs::perms(0755));
        return package;
    }

    std::string command(const fs::path& package) const {
        return Sandbox::inside(tool).string() + " --key " + Sandbox::inside(pem).string() + " --exec " +
               Sandbox::inside(package).string();
    }
};

// Inside a user namespace (bwrap as an ordinary user) the folders of root
// belong to the overflow user, and --exec rightly refuses what lies in them.
#define QUIBOR_REQUIRE_TRUSTED_ROOT_FOLDER(sandbox)                                                             \
    do {                                                                                                        \
        const auto owner = (sandbox).shell("stat -c %u /");                                                     \
        const auto caller = (sandbox).shell("id -u");                                                           \
        if (owner.out != "0\n" && owner.out != caller.out)                                                      \
            GTEST_SKIP() << "/ inside the sandbox belongs to user " << owner.out                                \
                         << "(root's folders in a user namespace), in which --exec rightly runs nothing";        \
    } while (0)

TEST(VerifySandbox, AWholeUpgradeRunsThroughVerifyExec) {
    QUIBOR_REQUIRE_SANDBOX();
    SandboxedVerify v;
    QUIBOR_REQUIRE_TRUSTED_ROOT_FOLDER(v.sandbox);
    PackageInputs inputs;
    inputs.script = read_file(fs::path(QUIBOR_SOURCE_DIR) / "sample/upgrade.sh");
    inputs.tree = kSampleTree;
    const fs::path package = v.signed_package(inputs, "sample");
    const fs::path opt = v.sandbox.work() / "opt";
    RunOptions options{.env = base_environment()};
    options.env["QUIBOR_INSTALL_DIR"] = Sandbox::inside(opt).string();
    const auto run = v.sandbox.shell(v.command(package), options);
    ASSERT_TRUE(run.exited && run.exit_code == 0) << run.describe();
    EXPECT_EQ(read_file(v.sandbox.etc() / "quibor-app-build-info.txt"), kSampleBuildInfo);
    EXPECT_TRUE(fs::is_symlink(opt / "quibor_app"));
    EXPECT_EQ(read_file(opt / "quibor_app" / "etc" / "modem.conf"), read_file(kSampleTree / "etc" / "modem.conf"));
    EXPECT_FALSE(fs::exists(package)) << "the package did not remove itself";
}

struct RaceCase {
    std::string name;
    std::string strace;  // strace's options: what it traces and where it stalls
    std::string stalled;  // in the trace once the stall has begun
    std::string change;   // the shell command that replaces the package meanwhile
    bool verified_runs;   // the verified package runs (else refused), or either
    bool either = false;
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class VerifyRace : public ::testing::TestWithParam<RaceCase> {};

constexpr std::string_view kStall = "delay_enter=1500000";
const std::string kRename = "mv -f intruder package";
const std::string kInPlace = "cat intruder >package";

TEST_P(VerifyRace, TheReplacementNeverRuns) {
    const RaceCase& c = GetParam();
    QUIBOR_REQUIRE_SANDBOX();
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace (package strace)";
    SandboxedVerify v;
    QUIBOR_REQUIRE_TRUSTED_ROOT_FOLDER(v.sandbox);
    const fs::path package = v.signed_package({.script = "echo verified-package-ran\n"}, "package");
    // Signed by the same key: only being another file than the one checked keeps it from running.
    v.signed_package({.script = "echo intruder-package-ran\n"}, "intruder");
    const std::string work = Sandbox::inside(v.sandbox.work()).string();
    const std::string script = "cd " + work + " || exit 99\n"
        "/usr/bin/strace -o trace " + c.strace + " " + v.command(package) + " >out 2>err &\n"
        "verify=$!\n"
        "until grep -q '" + c.stalled + "' trace 2>/dev/null; do sleep 0.01; done\n" +
        c.change + "\n"
        "wait $verify\n"
        "echo \"status $?\"\n"
        "cat out err\n";
    const auto run = v.sandbox.shell(script);
    ASSERT_TRUE(run.exited && run.exit_code == 0) << run.describe();
    EXPECT_EQ(run.out.find("intruder-package-ran"), std::string::npos) << "the replacement ran:\n" << run.out;
    const bool ran = run.out.find("verified-package-ran") != std::string::npos;
    const bool refused = run.out.starts_with("status 1\n") && run.out.find("quibor-verify: ") != std::string::npos;
    EXPECT_NE(ran, refused) << run.out;
    if (!c.either) EXPECT_EQ(ran, c.verified_runs) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyRace,
    ::testing::Values(
        // Before the signature is read: the check of the path after it notices.
        RaceCase{"RenamedWhileReading", "-P package -e trace=pread64 -e inject=pread64:" + std::string(kStall) + ":when=1",
                 "pread64(", kRename, false},
        RaceCase{"WrittenWhileReading", "-P package -e trace=pread64 -e inject=pread64:" + std::string(kStall) + ":when=1",
                 "pread64(", kInPlace, true, true},
        // After the status check, before the path check.
        RaceCase{"RenamedBeforeThePathCheck", "-P package -e trace=lstat -e inject=lstat:" + std::string(kStall) + ":when=1",
                 "lstat(", kRename, false},
        RaceCase{"WrittenBeforeThePathCheck", "-P package -e trace=lstat -e inject=lstat:" + std::string(kStall) + ":when=1",
                 "lstat(", kInPlace, true, true},
        // After every check, as the exec starts: it loads what the descriptor holds.
        RaceCase{"RenamedAtTheExec", "-e trace=execve -e inject=execve:" + std::string(kStall),
                 "execve(\"/proc/self/fd/", kRename, true},
        RaceCase{"WrittenAtTheExec", "-e trace=execve -e inject=execve:" + std::string(kStall),
                 "execve(\"/proc/self/fd/", kInPlace, true, true}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quibor::testing
