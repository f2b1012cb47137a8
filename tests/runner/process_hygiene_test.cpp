// What the package leaves to the system and to the script: the libraries it
// needs, the descriptors the shell inherits, and the status when its own
// standard error is gone.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

TEST(PackageLinkage, ANativePackageNeedsOnlyTheCLibraryAndTheLoader) {
    TempDir dir;
    const fs::path package = build_package(dir.path(), PackageInputs{});
    RunResult dynamic = run_process({"readelf", "-d", package.string()});
    ASSERT_TRUE(dynamic.exited && dynamic.exit_code == 0) << dynamic.describe();
    static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> needed;
    for (std::sregex_iterator it(dynamic.out.begin(), dynamic.out.end(), kNeeded), end; it != end; ++it) {
        needed.insert((*it)[1]);
    }
    EXPECT_TRUE(needed.contains("libc.so.6"));
    needed.erase("libc.so.6");
    std::erase_if(needed, [](const std::string& name) { return name.starts_with("ld-linux"); });
    EXPECT_TRUE(needed.empty()) << "unexpected NEEDED entries: " << *needed.begin();
}

// "N -> target" for each descriptor above 2 that isn't the script being read.
std::set<std::string> descriptors_beyond_the_standard_ones(const std::string& listing) {
    static const std::regex kEntry(R"( (\d+) -> (.*))");
    std::set<std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, kEntry) || std::stoi(match[1]) <= 2) continue;
        if (match[2].str().ends_with("quibor_upgrade.sh") || match[2].str().ends_with("listing.sh")) continue;
        found.insert(match[1].str() + " -> " + match[2].str());
    }
    return found;
}

TEST(PackageDescriptors, TheShellInheritsNothingThePackageOpened) {
    QUIBOR_REQUIRE_SANDBOX();
    Sandbox sandbox;
    // The shell's own descriptors, as ls sees them from a child with nothing else open.
    const std::string script = "ls -l /proc/$$/fd\n";
    write_file(sandbox.work() / "listing.sh", script);
    PackageInputs inputs;
    inputs.script = script;
    const fs::path package = build_package(sandbox.work(), inputs);
    // The same shell started without the package shows what comes from elsewhere.
    RunResult baseline = sandbox.run({"/bin/sh", Sandbox::inside(sandbox.work() / "listing.sh").string(), "/dev/NULL"});
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_EQ(descriptors_beyond_the_standard_ones(result.out), descriptors_beyond_the_standard_ones(baseline.out));
}

TEST(PackageMessages, AMessageThatCannotBeWrittenIsAFatalFailure) {
    QUIBOR_REQUIRE_SANDBOX();
    Sandbox sandbox;
    const fs::path package = build_package(sandbox.work(), PackageInputs{});
    const fs::path status = sandbox.work() / "status";
    RunOptions options;
    options.env = base_environment();
    options.env["FWQBX_DUMPOUT"] = "unknown";
    // Standard error is a pipe whose reader has gone before the message is printed.
    sandbox.shell("( sleep 0.3; '" + Sandbox::inside(package).string() + "'; echo $? > '" + Sandbox::inside(status).string() + "' ) 2>&1 | :", options);
    EXPECT_EQ(read_file(status), "101\n");

    // A closed standard error swallows the message and keeps the status.
    RunResult closed = sandbox.run({Sandbox::inside(package).string()}, options, ExecOptions{.close_fds = {2}});
    EXPECT_TRUE(closed.exited && closed.exit_code == 2) << closed.describe();
}

}  // namespace
}  // namespace quibor::testing
