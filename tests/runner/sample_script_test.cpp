// The sample upgrade script with dash and the GNU tools: the install and its
// layout, -n, a payload that fails its digest, a switch that fails and a
// check past its time limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

const fs::path kSampleTree = fs::path(QUIBOR_SOURCE_DIR) / "sample/tree";

class SampleScriptTest : public ::testing::Test {
protected:
    void SetUp() override { QUIBOR_REQUIRE_SANDBOX(); }

    fs::path sample_package(const Sandbox& sandbox, std::optional<std::string> digest = std::nullopt,
                            const fs::path& tree = kSampleTree, std::vector<std::string> extra_args = {}) {
        PackageInputs inputs;
        inputs.script = read_file(fs::path(QUIBOR_SOURCE_DIR) / "sample/upgrade.sh");
        inputs.tree = tree;
        inputs.digest = digest;
        inputs.extra_args = std::move(extra_args);
        return build_package(sandbox.work(), inputs, "sample");
    }

    static RunOptions install_into(const fs::path& dir) {
        RunOptions options;
        options.env = base_environment();
        options.env["QUIBOR_INSTALL_DIR"] = Sandbox::inside(dir).string();
        return options;
    }

    // An earlier installation that a failed upgrade must leave alone.
    static void previous_installation(const fs::path& dir) {
        fs::create_directories(dir / "quibor_app");
        write_file(dir / "quibor_app" / "previous", "v0\n");
    }
};

// What the script records in each tree it installs.
const fs::path kBuildRecord = "opkg/info/quibor-build-info.txt";
const fs::path kConffileRecord = "opkg/info/quibor-conffiles.sha256";

// The installed tree must match the sample tree: names, kinds, link targets,
// contents; besides, it holds the script's records of itself.
void expect_same_tree(const fs::path& installed, const fs::path& source) {
    std::vector<std::string> got, want;
    for (const auto& [root, list] : {std::pair{installed, &got}, std::pair{source, &want}}) {
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path relative = fs::relative(it->path(), root);
            if (root == installed && (relative == kBuildRecord || relative == kConffileRecord)) continue;
            std::string entry = relative.string();
            if (it->is_symlink()) {
                entry += " -> " + fs::read_symlink(it->path()).string();
            } else if (it->is_regular_file()) {
                entry += " = " + read_file(it->path());
            } else {
                entry += "/";
            }
            list->push_back(entry);
        }
        std::sort(list->begin(), list->end());
    }
    EXPECT_EQ(got, want);
}

TEST_F(SampleScriptTest, AGoodPackageInstallsTheTreeAndTheRecord) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    const fs::path package = sample_package(sandbox);
    RunResult result = sandbox.run({Sandbox::inside(package).string()}, install_into(opt));
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    expect_same_tree(opt / "quibor_app", kSampleTree);
    EXPECT_EQ(read_file(sandbox.etc() / "quibor-app-build-info.txt"), kSampleBuildInfo);
    EXPECT_EQ(read_file(opt / "quibor_app" / kBuildRecord), kSampleBuildInfo);
    const std::string sums = read_file(opt / "quibor_app" / kConffileRecord);
    EXPECT_NE(sums.find("  /etc/modem.conf\n"), std::string::npos) << sums;
    EXPECT_NE(sums.find("  /app/config/network.conf\n"), std::string::npos) << sums;
    EXPECT_TRUE(result.out.ends_with("\nquibor-result: ok\n")) << result.out;
    EXPECT_FALSE(fs::exists(package));
    // quibor_app is a relative link to the new tree; the previous folder is
    // kept as the fallback; nothing of the staging is left.
    EXPECT_TRUE(fs::is_symlink(opt / "quibor_app"));
    EXPECT_EQ(fs::read_symlink(opt / "quibor_app"), ".quibor_app.1");
    EXPECT_EQ(read_file(opt / ".quibor_app.2" / "previous"), "v0\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(opt)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".quibor_app.1", ".quibor_app.2", "quibor_app"}));
}

TEST_F(SampleScriptTest, APayloadThatFailsItsDigestInstallsNothing) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    write_file(sandbox.etc() / "quibor-app-build-info.txt", "old\n");
    const fs::path package = sample_package(sandbox, std::string(64, '0'));
    RunResult result = sandbox.run({Sandbox::inside(package).string()}, install_into(opt));
    EXPECT_TRUE(result.exited && result.exit_code != 0) << result.describe();
    EXPECT_NE(result.err.find("digest mismatch"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(opt / "quibor_app" / "previous"), "v0\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(opt), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(sandbox.etc() / "quibor-app-build-info.txt"));
}

// quibor_app made by other hands as a link of another spelling to the
// installed tree: a failed upgrade keeps that tree, and a good one keeps it as
// the fallback and puts the relative link in place.
TEST_F(SampleScriptTest, ALinkOfAnotherSpellingToTheInstalledTreeKeepsThatTree) {
    for (const std::string spelling : {"./.quibor_app.1", ".quibor_app.1/", "absolute"}) {
        SCOPED_TRACE(spelling);
        Sandbox sandbox;
        const fs::path opt = sandbox.work() / "opt";
        fs::create_directories(opt / ".quibor_app.1");
        write_file(opt / ".quibor_app.1" / "previous", "v0\n");
        // An absolute target names the tree as the sandbox sees it.
        const fs::path link = spelling == "absolute" ? Sandbox::inside(opt / ".quibor_app.1") : fs::path(spelling);
        fs::create_symlink(link, opt / "quibor_app");
        const fs::path bad = sample_package(sandbox, std::string(64, '0'));
        RunResult failed = sandbox.run({Sandbox::inside(bad).string()}, install_into(opt));
        EXPECT_TRUE(failed.exited && failed.exit_code != 0) << failed.describe();
        EXPECT_EQ(fs::read_symlink(opt / "quibor_app"), link);
        ASSERT_TRUE(fs::exists(opt / ".quibor_app.1" / "previous"));
        EXPECT_EQ(read_file(opt / ".quibor_app.1" / "previous"), "v0\n");
        const fs::path good = sample_package(sandbox);
        RunResult result = sandbox.run({Sandbox::inside(good).string()}, install_into(opt));
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        expect_same_tree(opt / "quibor_app", kSampleTree);
        EXPECT_EQ(fs::read_symlink(opt / "quibor_app"), ".quibor_app.2");
        EXPECT_EQ(read_file(opt / ".quibor_app.1" / "previous"), "v0\n");
    }
}

// Status 0 makes the package record the build, so -n must install too: it
// only leaves the maintainer scripts (the restarts) out. The record then
// matches what is installed.
TEST_F(SampleScriptTest, DashNInstallsWithoutRunningMaintainerScripts) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    const fs::path package = sample_package(sandbox);
    RunResult result = sandbox.run({Sandbox::inside(package).string(), "-n"}, install_into(opt));
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_NE(result.out.find("payload verified"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("running "), std::string::npos) << result.out;
    expect_same_tree(opt / "quibor_app", kSampleTree);
    EXPECT_EQ(read_file(sandbox.etc() / "quibor-app-build-info.txt"), kSampleBuildInfo);
}

// A read-only checkout (folders 0555, files without write bits): the package
// installs, and a later upgrade replaces that installation.
TEST_F(SampleScriptTest, APackageFromAReadOnlyCheckoutInstallsAndIsReplacedLater) {
    Sandbox sandbox;
    const fs::path checkout = sandbox.work() / "checkout";
    fs::copy(kSampleTree, checkout, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::vector<fs::path> folders = {checkout};
    for (auto it = fs::recursive_directory_iterator(checkout); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) continue;
        if (it->is_directory()) folders.push_back(it->path());
        else fs::permissions(it->path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove);
    }
    for (const fs::path& folder : folders) fs::permissions(folder, fs::perms(0555));
    const fs::path opt = sandbox.work() / "opt";
    fs::create_directories(opt);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first installation" : "upgrade over it");
        const fs::path package = sample_package(sandbox, std::nullopt, checkout);
        RunResult result = sandbox.run({Sandbox::inside(package).string()}, install_into(opt));
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        expect_same_tree(opt / "quibor_app", kSampleTree);
        EXPECT_EQ((fs::status(opt / "quibor_app/etc").permissions() & fs::perms::all), fs::perms(0755));
    }
}

TEST_F(SampleScriptTest, AFailedSwitchPutsThePreviousTreeBack) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    const fs::path package = sample_package(sandbox);
    // A mv that moves the old folder aside but refuses to rename the new link
    // over quibor_app.
    const fs::path bin = sandbox.work() / "bin";
    fs::create_directories(bin);
    write_file(bin / "mv",
               "#!/bin/sh\n"
               "case \"$*\" in *.quibor_app.link*) echo 'mv: refused' >&2; exit 1 ;; esac\n"
               "exec /usr/bin/mv \"$@\"\n",
               fs::perms(0755));
    RunOptions options = install_into(opt);
    options.env["PATH"] = Sandbox::inside(bin).string() + ":" + options.env["PATH"];
    RunResult result = sandbox.run({Sandbox::inside(package).string()}, options);
    EXPECT_TRUE(result.exited && result.exit_code != 0) << result.describe();
    EXPECT_EQ(read_file(opt / "quibor_app" / "previous"), "v0\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(opt), fs::directory_iterator()), 1);
}

// A tee that fails before it opens the digest's pipe leaves the hash reader
// blocked in its open; with TERM ignored (inherited, so the shell can't trap
// it) only KILL ends that reader, and the upgrade must still end and fail.
// timeout only guards this test against the hang it checks for.
TEST_F(SampleScriptTest, AFailedTeeEndsTheHashReaderEvenWithTermIgnored) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    const fs::path package = sample_package(sandbox);
    const fs::path bin = sandbox.work() / "bin";
    fs::create_directories(bin);
    write_file(bin / "tee", "#!/bin/sh\nexit 1\n", fs::perms(0755));
    RunOptions options = install_into(opt);
    options.env["PATH"] = Sandbox::inside(bin).string() + ":" + options.env["PATH"];
    RunResult result = sandbox.run({"/usr/bin/timeout", "-s", "KILL", "300", "/bin/sh", "-c",
                                    "trap '' TERM; exec " + Sandbox::inside(package).string()},
                                   options);
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    EXPECT_NE(result.err.find(", tee 1, "), std::string::npos) << result.describe();
    EXPECT_EQ(read_file(opt / "quibor_app" / "previous"), "v0\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(opt), fs::directory_iterator()), 1);
}

// With dash too, a check that does not end is ended at its time limit, with
// the process it started, and the upgrade switches back to the previous tree.
TEST_F(SampleScriptTest, ACheckPastItsTimeLimitIsEndedAndThePreviousTreeStays) {
    Sandbox sandbox;
    const fs::path opt = sandbox.work() / "opt";
    previous_installation(opt);
    RunResult first = sandbox.run({Sandbox::inside(sample_package(sandbox)).string()}, install_into(opt));
    ASSERT_TRUE(first.exited && first.exit_code == 0) << first.describe();
    const fs::path tree = sandbox.work() / "hanging-tree";
    fs::copy(kSampleTree, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    write_file(tree / "opkg/info/quibor-app.check", "#!/bin/sh\nsleep 1000 &\necho $! > /tmp/check-child\nwait\n",
               fs::perms(0755));
    const std::string package = Sandbox::inside(sample_package(sandbox, std::nullopt, tree)).string();
    RunOptions options = install_into(opt);
    options.env["QUIBOR_CHECK_TIMEOUT"] = "1";
    const RunResult result = sandbox.shell(
        package + "; echo $? > /tmp/status\n"
        "read -r stat < /proc/$(cat /tmp/check-child)/stat && case ${stat##*) } in Z*) ;; *) echo check-child-runs ;; esac\n",
        options);
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(read_file(sandbox.tmp() / "status"), "1\n") << result.describe();
    EXPECT_EQ(result.out.find("check-child-runs"), std::string::npos) << "the check's child still runs";
    EXPECT_NE(result.err.find("ran past its time limit of 1s (QUIBOR_CHECK_TIMEOUT)"), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.ends_with("\nquibor-result: rolled-back check-timeout\n")) << result.out;
    expect_same_tree(opt / "quibor_app", kSampleTree);
    EXPECT_EQ(fs::read_symlink(opt / "quibor_app"), ".quibor_app.1");
}

}  // namespace
}  // namespace quibor::testing
