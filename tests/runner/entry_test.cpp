// The package's entry as a black box: the build-info query, the mode test,
// the script store and the digest, each run in its own sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/package_builder.h"
#include "support/sandbox.h"

namespace quibor::testing {
namespace {

// Runs built packages from outside and judges them by exit status, by their two output streams and
// by what they leave in the sandbox's /tmp. The suite builds one package around kScript and shares
// it between tests; a test that needs another script or digest builds its own. install() copies a
// package into the sandbox's work folder, and Sandbox::inside() turns that host path into the one
// a command line must use. kScript echoes its arguments and FW_SHA256SUM, so standard output tells
// whether the script ran and which digest it was given.
constexpr std::string_view kScript =
    "echo \"script ran: $*\"\n"
    "echo \"digest=$FW_SHA256SUM\"\n"
    "exit 0\n";

class EntryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suite set-up runs before any SetUp(), so it has to ask for itself. On this early return
        // both pointers stay null, which the deletes in the tear-down accept.
        if (Sandbox::unavailable_reason()) return;
        packages_ = new TempDir;
        PackageInputs inputs;
        inputs.script = std::string(kScript);
        package_ = new fs::path(build_package(packages_->path(), inputs));
    }
    static void TearDownTestSuite() {
        delete package_;
        delete packages_;
        package_ = nullptr;
        packages_ = nullptr;
    }
    void SetUp() override { QUIBOR_REQUIRE_SANDBOX(); }

    // A fresh copy of the package inside the sandbox's own folder.
    fs::path install(const Sandbox& sandbox, const fs::path& from = *package_) {
        const fs::path copy = sandbox.work() / "package";
        // The run gets a copy, so whatever it does to its own file leaves the shared package
        // intact for the next test. The copy's name is fixed: without overwrite_existing a second
        // install into the same sandbox would throw.
        fs::copy_file(from, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    // Starts from the base environment and lets the extra pairs win over entries of the same name,
    // so with_env({}) is the base environment alone.
    static RunOptions with_env(std::initializer_list<std::pair<const std::string, std::string>> extra) {
        RunOptions options;
        options.env = base_environment();
        for (const auto& [name, value] : extra) options.env[name] = value;
        return options;
    }

    static inline TempDir* packages_ = nullptr;
    static inline fs::path* package_ = nullptr;
};

TEST_F(EntryTest, QueryPrintsExactlyTheBlockAndStoresNothingWhateverTheDumpVariableHolds) {
    // nullptr leaves the variable out altogether, which is a different case from an empty value;
    // "\xff" is a value that is not UTF-8.
    for (const char* dump : std::initializer_list<const char*>{nullptr, "STDOUT", "stdout", "", "\xff"}) {
        SCOPED_TRACE(dump ? std::string("FWQBX_DUMPOUT=") + dump : "FWQBX_DUMPOUT absent");
        Sandbox sandbox;
        const fs::path package = install(sandbox);
        RunOptions options = with_env({});
        if (dump) options.env["FWQBX_DUMPOUT"] = dump;
        RunResult result = sandbox.run({Sandbox::inside(package).string(), "-i"}, options);
        EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        EXPECT_EQ(result.out, kSampleBuildInfo);
        EXPECT_EQ(result.err, "");
        // Holds even for STDOUT, which would otherwise ask for a dump: the query is answered
        // before the script store and before the variable counts.
        EXPECT_FALSE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
        EXPECT_TRUE(fs::exists(package));
    }
}

TEST_F(EntryTest, QueryEndsWithStatusZeroWhenNobodyReads) {
    Sandbox sandbox;
    const fs::path package = install(sandbox);
    // With descriptor 1 closed from the start the block has nowhere to go, yet the query must
    // still return 0 and print no complaint.
    RunResult closed = sandbox.run({Sandbox::inside(package).string(), "-i"}, {}, ExecOptions{.close_fds = {1}});
    EXPECT_TRUE(closed.exited && closed.exit_code == 0) << closed.describe();
    EXPECT_EQ(closed.err, "");

    // The reader is gone before the package writes.
    RunResult broken = sandbox.shell("( sleep 0.3; '" + Sandbox::inside(package).string() + "' -i; echo \"status=$?\" >&2 ) | :");
    // The status travels over standard error because standard output is the broken pipe. The sleep
    // gives ":" time to exit first. A package killed by SIGPIPE would show as 141 (128 + 13), and
    // the exact match also rules out a message of its own.
    EXPECT_EQ(broken.err, "status=0\n");
}

TEST_F(EntryTest, OnlyExactlyDashIAsArgumentOneIsTheQuery) {
    // Differences in case, a space on either side and an extra character all count, and the last
    // entry has the right text in the wrong position.
    const std::vector<std::vector<std::string>> near_misses = {{"-I"}, {"-i "}, {"--i"}, {" -i"}, {"-ix"}, {"x", "-i"}};
    for (const auto& arguments : near_misses) {
        SCOPED_TRACE("arguments: " + arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
        Sandbox sandbox;
        std::vector<std::string> argv = {Sandbox::inside(install(sandbox)).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult result = sandbox.run(argv);
        EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        // A near miss is no usage error but an ordinary upgrade run, and the script's first
        // argument is /dev/NULL, not what the caller typed.
        EXPECT_NE(result.out.find("script ran: /dev/NULL"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("QUIBOR PACKAGE BUILD INFO"), std::string::npos);
    }
}

TEST_F(EntryTest, AnyTextInTheDumpVariableButStdoutIsRejectedAfterTheScriptIsStored) {
    // The comparison with STDOUT is exact, and an empty value is rejected too: only an absent
    // variable means that nothing was asked for.
    for (const std::string value : {"stdout", "STDOUT ", "", " STDOUT", "1"}) {
        SCOPED_TRACE("FWQBX_DUMPOUT=\"" + value + "\"");
        Sandbox sandbox;
        RunResult result = sandbox.run({Sandbox::inside(install(sandbox)).string()}, with_env({{"FWQBX_DUMPOUT", value}}));
        EXPECT_TRUE(result.exited && result.exit_code == 2) << result.describe();
        EXPECT_EQ(result.err, "Error, unknown environment variable, FWQBX_DUMPOUT: " + value + "\n");
        EXPECT_EQ(result.out, "");
        // The file is there although the run was refused, so the store comes before the variable
        // is judged. The empty standard output above shows that the script was not run.
        ASSERT_TRUE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
        EXPECT_EQ(read_file(sandbox.tmp() / "quibor_upgrade.sh"), kScript);
    }
}

TEST_F(EntryTest, ADumpVariableThatIsNotTextMeansAnUpgradeRun) {
    Sandbox sandbox;
    // \xc3 opens a two-byte UTF-8 sequence, but \x28 is no continuation byte (80 to BF), so the
    // value is not text. It is then treated like an absent variable instead of ending in status 2.
    RunResult result = sandbox.run({Sandbox::inside(install(sandbox)).string()}, with_env({{"FWQBX_DUMPOUT", "ST\xc3\x28OUT"}}));
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    EXPECT_NE(result.out.find("script ran: /dev/NULL"), std::string::npos);
}

TEST_F(EntryTest, ArgumentsZeroAndOneMustBeUtf8AndLaterOnesDoNotMatter) {
    struct Case {
        const char* name;
        // Without a value, argument 0 stays the package's path.
        std::optional<std::string> argv0;
        std::vector<std::string> arguments;
        int status;
    };
    // "\xc0\xaf" is an overlong form of "/", which UTF-8 forbids although both bytes look like
    // part of a sequence. The second case shows that a bad argument 0 is fatal even when a valid
    // -i follows.
    const Case cases[] = {
        {"argument 0 not UTF-8", "pkg\xff", {}, 101},
        {"argument 0 not UTF-8 with -i", "pkg\xff", {"-i"}, 101},
        {"argument 1 not UTF-8", std::nullopt, {"\xc0\xaf"}, 101},
        {"argument 2 not UTF-8", std::nullopt, {"x", "\xff"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        std::vector<std::string> argv = {Sandbox::inside(install(sandbox)).string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        RunResult result = sandbox.run(argv, {}, ExecOptions{.argv0 = c.argv0});
        EXPECT_TRUE(result.exited && result.exit_code == c.status) << result.describe();
        if (c.status == 101) {
            // rfind with position 0 can match only at the start, so nothing may be printed ahead
            // of the failure text, which itself begins with a line feed.
            EXPECT_EQ(result.err.rfind("\nthread 'main' failed at ", 0), 0u) << result.err;
            EXPECT_FALSE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST_F(EntryTest, ADamagedDigestItemStopsEveryModeBeforeAnythingIsStored) {
    TempDir dir;
    // The length is right for a SHA-256 digest and only the very last character is no hex digit,
    // so a check that stops early would miss it.
    const std::string item = std::string(63, 'a') + "g";
    PackageInputs inputs;
    inputs.script = std::string(kScript);
    inputs.digest_item = item;
    const fs::path damaged = build_package(dir.path(), inputs);
    // The query, an upgrade, a dump and an unknown value: all must end in the same message, so the
    // digest is checked before the mode is chosen.
    const std::vector<std::pair<std::vector<std::string>, RunOptions>> modes = {
        {{"-i"}, with_env({})},
        {{}, with_env({})},
        {{}, with_env({{"FWQBX_DUMPOUT", "STDOUT"}})},
        {{}, with_env({{"FWQBX_DUMPOUT", "bogus"}})},
    };
    for (const auto& [arguments, options] : modes) {
        Sandbox sandbox;
        std::vector<std::string> argv = {Sandbox::inside(install(sandbox, damaged)).string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult result = sandbox.run(argv, options);
        EXPECT_TRUE(result.exited && result.exit_code == 1) << result.describe();
        EXPECT_EQ(result.err, "Error, invalid sha256sum value: " + item + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(sandbox.tmp() / "quibor_upgrade.sh"));
    }
}

TEST_F(EntryTest, TheScriptSeesTheDigestTextTheItemDecodesTo) {
    // Digest key 01 23 45 67 89 ab cd ef: item byte i is digest byte i XOR key byte (i mod 8).
    const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::optional<std::string> digest, digest_item;
        std::string expected;
    };
    auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    // The item 01 32 54 76 00 00 00 00 XOR the key 01 23 45 67 89 ab cd ef gives 00 11 11 11 89 ab
    // cd ef. Digits are taken in pairs: a seventeenth is dropped, and a single one leaves no byte
    // at all.
    const Case cases[] = {
        {"--digest", digest, std::nullopt, digest},
        {"upper-case item", std::nullopt, upper("0132547600000000"), "0011111189abcdef"},
        {"lower-case item", std::nullopt, "0132547600000000", "0011111189abcdef"},
        {"odd digit dropped", std::nullopt, "0132547600000000f", "0011111189abcdef"},
        {"one digit", std::nullopt, "7", ""},
        {"empty item", std::nullopt, "", ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageInputs inputs;
        inputs.script = std::string(kScript);
        inputs.digest = c.digest;
        inputs.digest_item = c.digest_item;
        // &c - cases is the index of the case, which works only because c is a reference into the
        // array. It names the packages p0, p1 and so on, as they share one folder.
        const fs::path built = build_package(dir.path(), inputs, std::string("p") + std::to_string(&c - cases));
        Sandbox sandbox;
        RunResult result = sandbox.run({Sandbox::inside(install(sandbox, built)).string()});
        EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        // The line feed closes the match; without it an empty expected text would be found in
        // front of any digest.
        EXPECT_NE(result.out.find("digest=" + c.expected + "\n"), std::string::npos) << result.out;
    }
}

TEST_F(EntryTest, ByDefaultTheDigestIsTheSha256OfThePayloadStream) {
    Sandbox sandbox;
    const fs::path package = install(sandbox);
    write_file(sandbox.work() / "payload", payload_of(*package_));
    // An independent tool hashes the payload as read on the host. Its output is 64 hex digits
    // followed by the file name, hence the substr below.
    RunResult sum = run_process({"sha256sum", (sandbox.work() / "payload").string()});
    RunResult result = sandbox.run({Sandbox::inside(package).string()});
    EXPECT_NE(result.out.find("digest=" + sum.out.substr(0, 64) + "\n"), std::string::npos) << result.out;
}

TEST_F(EntryTest, AScriptThatIsNotUtf8IsStoredWithReplacementCharacters) {
    TempDir dir;
    PackageInputs inputs;
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    inputs.script = "echo 'a\xff" "b'\nexit 0\n";
    const fs::path built = build_package(dir.path(), inputs);
    Sandbox sandbox;
    // The unknown value ends the run after the store, so the stored text can be examined without
    // the script being run.
    RunResult result = sandbox.run({Sandbox::inside(install(sandbox, built)).string()}, with_env({{"FWQBX_DUMPOUT", "x"}}));
    EXPECT_EQ(read_file(sandbox.tmp() / "quibor_upgrade.sh"), "echo 'a\xef\xbf\xbd" "b'\nexit 0\n");
}

TEST_F(EntryTest, AScriptThatCannotBeStoredIsAFatalFailureThatLeavesNoTemporaryFile) {
    {
        Sandbox sandbox(SandboxOptions{.tmp_read_only = true});
        const fs::path package = install(sandbox);
        RunResult result = sandbox.run({Sandbox::inside(package).string()});
        EXPECT_TRUE(result.exited && result.exit_code == 101) << result.describe();
        EXPECT_EQ(result.err.rfind("\nthread 'main' failed at src/main:99:48:\n", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(": Os { code: "), std::string::npos) << result.err;
        // Neither the final name nor a temporary one may be left behind.
        EXPECT_TRUE(fs::is_empty(sandbox.tmp()));
        EXPECT_TRUE(fs::exists(package));

        // The query stores nothing, so the same read-only /tmp does not disturb it.
        RunResult query = sandbox.run({Sandbox::inside(package).string(), "-i"});
        EXPECT_TRUE(query.exited && query.exit_code == 0) << query.describe();
    }
    {
        // A /tmp too small for the script: the check runs inside, where the tmpfs is.
        Sandbox sandbox(SandboxOptions{.tmp_size = 4096});
        TempDir dir;
        PackageInputs inputs;
        inputs.script = "# " + std::string(20000, 'x') + "\nexit 0\n";
        const fs::path package = install(sandbox, build_package(dir.path(), inputs));
        // dd's single 4,096-byte block uses up the whole /tmp, so the script of about 20,000 bytes
        // finds no room. The message goes to the work folder, which leaves standard output to the
        // status and the listing; "filler" alone in it means that the partial file was removed.
        RunResult result = sandbox.shell("dd if=/dev/zero of=/tmp/filler bs=4096 count=1 2>/dev/null; '" +
                                         Sandbox::inside(package).string() + "' 2>'" + Sandbox::inside(sandbox.work()).string() + "/err'; echo \"status=$?\"; ls -A /tmp");
        EXPECT_EQ(result.out, "status=101\nfiller\n") << result.describe();
        const std::string err = read_file(sandbox.work() / "err");
        EXPECT_NE(err.find("src/main:99:48"), std::string::npos) << err;
        EXPECT_NE(err.find("kind: StorageFull"), std::string::npos) << err;
    }
}

TEST_F(EntryTest, APlantedSymbolicLinkIsReplacedNeverFollowed) {
    Sandbox sandbox;
    const fs::path victim = sandbox.work() / "victim";
    write_file(victim, "precious\n");
    // The target is the path as seen inside, because the link is resolved there and not on the
    // host.
    fs::create_symlink(Sandbox::inside(victim), sandbox.tmp() / "quibor_upgrade.sh");
    RunResult result = sandbox.run({Sandbox::inside(install(sandbox)).string()}, with_env({{"FWQBX_DUMPOUT", "x"}}));
    EXPECT_TRUE(result.exited && result.exit_code == 2) << result.describe();
    EXPECT_EQ(read_file(victim), "precious\n");
    const fs::path stored = sandbox.tmp() / "quibor_upgrade.sh";
    // Must come before the reads below: read_file and stat would follow a link and report on the
    // victim instead.
    ASSERT_FALSE(fs::is_symlink(stored));
    EXPECT_EQ(read_file(stored), kScript);
    struct stat info {};
    ASSERT_EQ(::stat(stored.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    // Only its owner may read or change it, whatever the umask.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One entry means that the stored script is all there is, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.tmp()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quibor::testing
