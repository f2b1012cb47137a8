// The upgrade run as a black box: the script contract, the clean-up, the
// record and the package's own removal.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

// Relative on purpose: joined to sandbox.etc() it gives the record's path as the test sees it. An
// absolute path would replace the left side of the join.
const fs::path kRecord = "quibor-app-build-info.txt";

// Each test builds a package around a short shell script, runs it in a sandbox of its own and
// judges it by exit status, output and the files left. Two forms of path are in play: the test's
// own file calls take paths as they are, while whatever the package, its script or the sandbox's
// shell gets must go through Sandbox::inside.
class UpgradeRunTest : public ::testing::Test {
protected:
    // A skip or fatal failure raised in SetUp keeps the test body from starting, so the check need
    // not be repeated in each test.
    void SetUp() override { QUIBOR_REQUIRE_SANDBOX(); }

    // Builds a package with this script into the sandbox's folder.
    fs::path package_with(const Sandbox& sandbox, const std::string& script) {
        // Only the script differs from the builder's defaults. The returned path is the test's
        // view of the file, so callers convert it before they run it.
        PackageInputs inputs;
        inputs.script = script;
        return build_package(sandbox.work(), inputs);
    }
};

TEST_F(UpgradeRunTest, ASucceedingScriptLeavesTheRecordAndNothingElse) {
    Sandbox sandbox;
    // The exact comparison below needs this length: a store that wrote over the old record without
    // cutting it off would leave a tail of x's.
    write_file(sandbox.etc() / kRecord, std::string(500, 'x'));  // a longer, older record
    const fs::path package = package_with(sandbox, "echo upgraded\nexit 0\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    // Both streams are compared whole, so a successful run may add no text of its own to what the
    // script prints.
    EXPECT_EQ(result.out, "upgraded\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(sandbox.etc() / kRecord), kSampleBuildInfo);
    EXPECT_FALSE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(UpgradeRunTest, AFailingScriptOrAKilledShellRemovesTheRecord) {
    // Pairs of script and expected status. An exit status comes through unchanged, up to 255, the
    // largest there is; a shell ended by a signal has none and counts as 1, not as the 137 a shell
    // would report for KILL.
    const std::pair<std::string, int> cases[] = {
        {"exit 3\n", 3},
        {"exit 255\n", 255},
        {"kill -KILL $$\n", 1},
        {"kill -SEGV $$\n", 1},
    };
    for (const auto& [script, status] : cases) {
        SCOPED_TRACE(script);
        Sandbox sandbox;
        // The record must exist beforehand, or its absence after the run would prove nothing.
        write_file(sandbox.etc() / kRecord, kSampleBuildInfo);
        const fs::path package = package_with(sandbox, script);
        RunResult result = sandbox.run({Sandbox::inside(package).string()});
        EXPECT_TRUE(result.exited && result.exit_code == status) << result.describe();
        EXPECT_EQ(result.err, "Error, upgrade script has terminated with " + std::to_string(status) + "!\n");
        EXPECT_FALSE(fs::exists(sandbox.etc() / kRecord));
        EXPECT_FALSE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
        EXPECT_FALSE(fs::exists(package));
    }
}

// A record linked into other storage: a failure removes the stored record but
// keeps the link, so that the next success stores its record there again.
TEST_F(UpgradeRunTest, ALinkedRecordKeepsItsLinkThroughAFailure) {
    Sandbox sandbox;
    const fs::path stored = sandbox.work() / "stored-record";
    write_file(stored, kSampleBuildInfo);
    // The package follows this link inside the sandbox, so the target is the inside path. It need
    // not resolve for the test, which therefore reads the stored file directly and checks the link
    // with is_symlink, which does not follow it.
    fs::create_symlink(Sandbox::inside(stored), sandbox.etc() / kRecord);
    RunResult failed = sandbox.run({Sandbox::inside(package_with(sandbox, "exit 3\n")).string()});
    EXPECT_TRUE(failed.exited && failed.exit_code == 3) << failed.describe();
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing and fail the check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored)));
    EXPECT_TRUE(fs::is_symlink(sandbox.etc() / kRecord));
    // This run starts with a link whose target is gone, so the store has to create the file
    // through the link rather than replace the link.
    RunResult succeeded = sandbox.run({Sandbox::inside(package_with(sandbox, "exit 0\n")).string()});
    EXPECT_TRUE(succeeded.exited && succeeded.exit_code == 0) << succeeded.describe();
    EXPECT_TRUE(fs::is_symlink(sandbox.etc() / kRecord));
    EXPECT_EQ(read_file(stored), kSampleBuildInfo);
}

TEST_F(UpgradeRunTest, OnlyDashNAsArgumentOneReachesTheScript) {
    // The first field is $# + 1, which counts $0 as well. Without -n the script gets just
    // /dev/NULL, so $# is 1 and the field is 2; with -n first, $1 is -n, /dev/NULL moves to $2 and
    // the field is 3. A later -n, a capital -N and further arguments are dropped.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "2|/tmp/quibor_upgrade.sh|/dev/NULL|\n"},
        {{"-n"}, "3|/tmp/quibor_upgrade.sh|-n|/dev/NULL\n"},
        {{"x", "-n"}, "2|/tmp/quibor_upgrade.sh|/dev/NULL|\n"},
        {{"-N"}, "2|/tmp/quibor_upgrade.sh|/dev/NULL|\n"},
        {{"-n", "more"}, "3|/tmp/quibor_upgrade.sh|-n|/dev/NULL\n"},
    };
    for (const auto& [arguments, expected] : cases) {
        Sandbox sandbox;
        const fs::path package = package_with(sandbox, "echo \"$(($# + 1))|$0|$1|$2\"\n");
        std::vector<std::string> argv = {Sandbox::inside(package).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult result = sandbox.run(argv);
        EXPECT_EQ(result.out, expected) << result.describe();
    }
}

// A run killed between its script store's temporary file and the rename
// leaves that file in /tmp; the next upgrade removes it, but not one so young
// that another run's store may still be writing it.
TEST_F(UpgradeRunTest, AnUpgradeRemovesTheTemporaryScriptFilesThatAKilledStoreLeft) {
    Sandbox sandbox;
    const fs::path stale = sandbox.tmp() / ".quibor_upgrade.sh.K1lledB4Move";
    const fs::path fresh = sandbox.tmp() / ".quibor_upgrade.sh.St1llWr1t1ng";
    write_file(stale, "echo half a scr", fs::perms(0600));
    write_file(fresh, "echo half a scr", fs::perms(0600));
    // Set after the write, which would otherwise reset the time. Contents and mode are the same
    // for both files, so age is what tells them apart; the test leaves open where between zero and
    // one hour the limit lies.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path package = package_with(sandbox, "exit 0\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
}

TEST_F(UpgradeRunTest, AFileAtDevNullIsRemovedAfterTheShellEnds) {
    Sandbox sandbox;
    // In capitals this is an ordinary file name, not the null device, so the redirection creates a
    // file. The echo is the last command, so a failed redirection would show as a nonzero status
    // below.
    const fs::path package = package_with(sandbox, "echo made > /dev/NULL\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_FALSE(fs::exists(sandbox.dev() / "NULL"));
}

TEST_F(UpgradeRunTest, TheScriptInheritsEnvironmentStreamsDirectoryAndDefaultSigpipe) {
    Sandbox sandbox;
    // The shell expands $$ before sed starts, so the signal masks printed are those of the shell
    // running the script, not of sed.
    const fs::path package = package_with(sandbox,
                                          "read line\n"
                                          "echo \"stdin=$line\"\n"
                                          "echo \"digest=$FW_SHA256SUM\"\n"
                                          "echo \"elfile=$FWQBX_ELFILE\"\n"
                                          "echo \"inherited=$QUIBOR_TEST_VARIABLE\"\n"
                                          "echo \"pwd=$(pwd)\"\n"
                                          "sed -n 's/^SigIgn:[[:space:]]*/sigign=/p;s/^SigBlk:[[:space:]]*/sigblk=/p' "
                                          "/proc/$$/status\n"
                                          "echo to-stderr >&2\n");
    fs::create_directory(sandbox.work() / "here");
    RunOptions options;
    options.env = base_environment();
    options.env["QUIBOR_TEST_VARIABLE"] = "kept";
    // Set to a recognisable value so that the check for "digest=inherited" notices if the package
    // passes it on instead of its own.
    options.env["FW_SHA256SUM"] = "inherited-value-is-replaced";
    options.stdin_data = "from-stdin\n";
    // An ignored signal stays ignored across exec, so this setting can reach the script's shell
    // through the package.
    RunResult result = sandbox.run({Sandbox::inside(package).string()}, options, ExecOptions{.ignore_sighup = true, .cwd = Sandbox::inside(sandbox.work() / "here")});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_NE(result.out.find("stdin=from-stdin\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("elfile=" + Sandbox::inside(package).string() + "\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("inherited=kept\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("pwd=" + Sandbox::inside(sandbox.work() / "here").string() + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("digest=inherited"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "to-stderr\n");
    // SIGPIPE (bit 13) at its default action; SIGHUP (bit 1) still ignored as the package found it.
    const auto at = result.out.find("sigign=");
    ASSERT_NE(at, std::string::npos) << result.out;
    // "sigign=" is 7 characters long and the mask is 16 hexadecimal digits. Signal n is bit n - 1
    // counted from zero: a mask of 0000000000000001 parses to 1, which means SIGHUP ignored and
    // SIGPIPE, tested with 1 << 12, not.
    const unsigned long ignored = std::stoul(result.out.substr(at + 7, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << 12), 0u) << "SIGPIPE ignored in the script";
    EXPECT_NE(ignored & 1ul, 0u) << "SIGHUP no longer ignored in the script";
}

TEST_F(UpgradeRunTest, AReadOnlyEtcStillEndsWithTheScriptsStatusAndNoMessage) {
    Sandbox sandbox(SandboxOptions{.etc_read_only = true});
    const fs::path package = package_with(sandbox, "exit 0\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(result.err, "");
    // No record was there before, so its absence confirms that /etc really refused the store while
    // the run still ended with status 0.
    EXPECT_FALSE(fs::exists(sandbox.etc() / kRecord));
}

TEST_F(UpgradeRunTest, WithoutProcThePackageNeitherNamesNorRemovesItself) {
    Sandbox sandbox(SandboxOptions{.mount_proc = false});
    // The form ${NAME-unset} gives "unset" just for a variable that is not set at all; an empty
    // one would print "elfile=". The status 5 shows that the script's result still gets through.
    const fs::path package = package_with(sandbox, "echo \"elfile=${FWQBX_ELFILE-unset}\"\nexit 5\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 5) << result.describe();
    EXPECT_EQ(result.out, "elfile=unset\n");
    EXPECT_TRUE(fs::exists(package));
}

TEST_F(UpgradeRunTest, AMissingShellIsAFatalFailureThatCleansNothingUp) {
    Sandbox sandbox(SandboxOptions{.hide_shell = true});
    const fs::path package = package_with(sandbox, "exit 0\n");
    // Differs from the build info a success would store, so both a removal and a rewrite of the
    // record would be noticed.
    write_file(sandbox.etc() / kRecord, "old\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 101) << result.describe();
    // rfind with position 0 can match only at the start, so this is a prefix test: the message has
    // to open the error output, beginning with its empty line.
    EXPECT_EQ(result.err.rfind("\nthread 'main' failed at src/main:143:10:\n", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("kind: NotFound"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
    EXPECT_TRUE(fs::exists(package));
    EXPECT_EQ(read_file(sandbox.etc() / kRecord), "old\n");
}

TEST_F(UpgradeRunTest, AFileTheScriptPutsInThePackagesPlaceStays) {
    Sandbox sandbox;
    // The rm comes first because Linux refuses to write into a program file that is being
    // executed; the echo then creates a new file under the old name. The package must therefore
    // tell its own file from another of the same name.
    const fs::path package = package_with(sandbox, "rm -f \"$FWQBX_ELFILE\"\necho replacement > \"$FWQBX_ELFILE\"\n");
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    ASSERT_TRUE(fs::exists(package));
    EXPECT_EQ(read_file(package), "replacement\n");
}

// Whoever owns the package's folder swaps it for a link to a folder of theirs
// while the package removes itself (held at that removal by strace): a file
// of the package's name in that other folder stays, and the package's own
// file is the one removed, from the folder it was run from.
TEST_F(UpgradeRunTest, AFolderSwappedForALinkDuringTheSelfRemovalLeadsTheRemovalNowhereElse) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    Sandbox sandbox;
    const fs::path folder = sandbox.work() / "folder";
    fs::create_directories(folder);
    fs::create_directories(sandbox.work() / "decoy");
    // Bears the package's own file name, so a removal that resolved the full path again after the
    // swap would hit this file.
    write_file(sandbox.work() / "decoy" / "package", "decoy\n");
    PackageInputs inputs;
    inputs.script = "exit 0\n";
    const std::string package = Sandbox::inside(build_package(folder, inputs)).string();
    const std::string work = Sandbox::inside(sandbox.work()).string();
    // In the commands below, the delay is in microseconds, and the loop also ends when strace is
    // gone, so a run without any removal cannot hang the test.
    const std::string inside_folder = Sandbox::inside(folder).string();
    // Every removal in the folder waits two seconds at its start; the swap
    // comes once the first has begun.
    RunResult result = sandbox.shell(
        "/usr/bin/strace -o " + work + "/trace -P " + inside_folder + " -P " + package +
        " -e trace=unlink,unlinkat -e inject=unlink,unlinkat:delay_enter=2000000 " + package + " &\n"
        "traced=$!\n"
        "while kill -0 $traced 2>/dev/null && ! grep -q unlink " + work + "/trace 2>/dev/null; do sleep 0.01; done\n"
        "mv " + inside_folder + " " + work + "/moved && ln -s decoy " + inside_folder + "\n"
        "wait $traced\n");
    // wait is the last command, so this is the status of strace, which passes on that of the
    // package.
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    // Without the swap the decoy would be untouched and moved/package absent anyway, so the checks
    // that follow would pass without testing anything.
    EXPECT_TRUE(fs::is_symlink(folder)) << "the swap did not happen";
    ASSERT_TRUE(fs::exists(sandbox.work() / "decoy" / "package")) << "the removal followed the link";
    EXPECT_EQ(read_file(sandbox.work() / "decoy" / "package"), "decoy\n");
    EXPECT_FALSE(fs::exists(sandbox.work() / "moved" / "package"));
}

TEST_F(UpgradeRunTest, PayloadDumpsStartedByTheScriptDoNotDisturbTheShellReadingIt) {
    Sandbox sandbox;
    // A shell reads its script piece by piece while it runs, so a dump that touched the stored
    // script could change lines not yet read. Each dump starts the package again from within its
    // own script.
    std::string script = "dump() { FWQBX_DUMPOUT=STDOUT \"$FWQBX_ELFILE\" > /dev/null; }\n"
                         "for i in 1 2 3 4 5 6; do dump & done\n";
    // Keep dumps going while the shell reads on through a long script.
    for (int block = 0; block < 40; ++block) {
        // The 1600 lines are no-ops of 70 to 73 bytes, about 115 kB in all, which the shell must
        // still read and parse.
        for (int line = 0; line < 40; ++line) {
            script += ": line " + std::to_string(block * 40 + line) + " " + std::string(60, 'x') + "\n";
        }
        // True for blocks 0, 8, 16, 24 and 32, so five more dumps join the six started at the top.
        if (block % 8 == 0) script += "dump &\n";
    }
    // The wait keeps the shell, and so the upgrade, from ending while dumps still run; the echo
    // proves that the shell read the script to its end.
    script += "wait\necho last line reached\n";
    ASSERT_GT(script.size(), 100u * 1024);
    const fs::path package = package_with(sandbox, script);
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(result.out, "last line reached\n");
}

}  // namespace
}  // namespace quibor::testing
