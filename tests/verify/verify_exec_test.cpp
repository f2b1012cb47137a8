// quibor-verify --exec: it runs only a verified file that nobody else can
// change, in folders where nobody else can replace it, and what runs is the
// verified file under the name it was given. Signed copies of system
// programs stand in for packages here: readlink shows the file that runs
// (/proc/self/exe) and its argument 0, ls which descriptors it inherited,
// env its environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/signing/regions.h"
#include "verify/signing.h"

namespace quibor::testing {
namespace {

struct Fixture {
    TempDir dir;
    KeyPair key = key_pair(7);
    fs::path pem = write_public_pem(dir / "key.pem", key);

    // A signed copy of `program` at `path`, with `mode`.
    fs::path signed_copy(const fs::path& program, const fs::path& path, fs::perms mode = fs::perms(0755)) const {
        fs::create_directories(path.parent_path());
        write_file(path, signed_file(read_file(program), key), mode);
        fs::permissions(path, mode);
        return path;
    }

    RunResult exec(const fs::path& package, const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = base_environment()) const {
        std::vector<std::string> argv = {verify_tool().string(), "--key", pem.string(), "--exec", package.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {.env = env});
    }
};

std::string program(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/"})
        if (::access((folder + name).c_str(), X_OK) == 0) return folder + name;
    return {};
}

// Folders above the test's own that another user could change make every
// run refused; that is this checkout's place, not something to test.
#define QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(run, dir)                                                            \
    do {                                                                                                    \
        const std::string marker = "other users can replace files in ";                                     \
        if (const auto at = (run).err.find(marker); at != std::string::npos &&                              \
                                                  !(run).err.substr(at + marker.size()).starts_with((dir).string())) \
            GTEST_SKIP() << "the test folder lies in folders that others can change: " << (run).err;        \
    } while (0)

TEST(VerifyExec, RunsTheVerifiedFileUnderItsNameWithTheArguments) {
    Fixture f;
    const fs::path package = f.signed_copy(program("readlink"), f.dir / "pkg");
    const auto run = f.exec(package, {"/proc/self/exe"});
    QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(run, f.dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.out, fs::canonical(package).string() + "\n");
    EXPECT_EQ(run.err, "");

    // Argument 0 is the package's name, as coreutils shows it in its messages.
    const auto refused = f.exec(package, {"--no-such-option"});
    EXPECT_TRUE(refused.err.starts_with(package.string() + ": ")) << refused.describe();
}

TEST(VerifyExec, PassesTheEnvironmentAndNoDescriptorButTheStandardOnes) {
    Fixture f;
    auto env = base_environment();
    env["QUIBOR_PROBE"] = "a b\tc";
    const auto printed = f.exec(f.signed_copy(program("env"), f.dir / "env"), {}, env);
    QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(printed, f.dir.path());
    ASSERT_EQ(printed.exit_code, 0) << printed.describe();
    std::string expected;
    for (const auto& [name, value] : env) expected += name + "=" + value + "\n";
    std::vector<std::string> lines;
    std::istringstream in(printed.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines) sorted += line;
    EXPECT_EQ(sorted, expected);

    // ls itself holds one descriptor for the listing; the package's and the
    // key file's are gone.
    const auto listed = f.exec(f.signed_copy(program("ls"), f.dir / "ls"), {"-l", "/proc/self/fd/"});
    ASSERT_EQ(listed.exit_code, 0) << listed.describe();
    EXPECT_EQ(listed.out.find(f.dir.path().string()), std::string::npos) << listed.out;
}

struct SafetyCase {
    std::string name;
    // Made below the test folder: the package at "a/b/pkg", and how.
    void (*prepare)(const fs::path& dir, const fs::path& package);
    bool needs_root;
    std::string refusal;  // empty: it runs; else the reason after "refusing PATH: "; DIR for the test folder
};

void PrintTo(const SafetyCase& c, std::ostream* out) { *out << c.name; }

void chmod(const fs::path& path, unsigned mode) { fs::permissions(path, fs::perms(mode)); }
void chown_nobody(const fs::path& path) {
    if (::lchown(path.c_str(), 65534, 65534) != 0) throw std::runtime_error("lchown failed");
}

class ExecSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(ExecSafety, RunsOnlyWhatNobodyElseCanChange) {
    const SafetyCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    Fixture f;
    const fs::path package = f.signed_copy(program("readlink"), f.dir / "a" / "b" / "pkg");
    c.prepare(f.dir.path(), package);
    fs::path given = package;
    if (fs::exists(f.dir / "via")) given = f.dir / "via" / "pkg";
    const auto run = f.exec(given, {"/proc/self/exe"});
    QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(run, f.dir.path());
    if (c.refusal.empty()) {
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(run.out, fs::canonical(given).string() + "\n");
        return;
    }
    std::string refusal = c.refusal;
    for (std::size_t at; (at = refusal.find("DIR")) != std::string::npos;) refusal.replace(at, 3, f.dir.path().string());
    if (auto at = refusal.find("UID"); at != std::string::npos) refusal.replace(at, 3, std::to_string(::geteuid()));
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "quibor-verify: refusing " + given.string() + ": " + refusal + "\n");
}

const std::string kOwnFile = "it must belong to user UID and be writable by nobody else";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecSafety,
    ::testing::Values(
        SafetyCase{"Private", [](const fs::path&, const fs::path&) {}, false, ""},
        SafetyCase{"InASticky777Folder", [](const fs::path& d, const fs::path&) { chmod(d / "a" / "b", 01777); },
                   false, ""},
        SafetyCase{"ThroughALinkOfTheCaller",
                   [](const fs::path& d, const fs::path&) { fs::create_directory_symlink("a/b", d / "via"); }, false,
                   ""},
        SafetyCase{"GroupWritable", [](const fs::path&, const fs::path& p) { chmod(p, 0775); }, false, kOwnFile},
        SafetyCase{"OtherWritable", [](const fs::path&, const fs::path& p) { chmod(p, 0757); }, false, kOwnFile},
        SafetyCase{"OfAnotherUser", [](const fs::path&, const fs::path& p) { chown_nobody(p); }, true, kOwnFile},
        SafetyCase{"InAnOtherWritableFolder", [](const fs::path& d, const fs::path&) { chmod(d / "a" / "b", 0777); },
                   false, "other users can replace files in DIR/a/b"},
        SafetyCase{"InAGroupWritableFolder", [](const fs::path& d, const fs::path&) { chmod(d / "a" / "b", 0775); },
                   false, "other users can replace files in DIR/a/b"},
        SafetyCase{"BelowAnOtherWritableFolder", [](const fs::path& d, const fs::path&) { chmod(d / "a", 0777); },
                   false, "other users can replace files in DIR/a"},
        SafetyCase{"InAFolderOfAnotherUser", [](const fs::path& d, const fs::path&) { chown_nobody(d / "a" / "b"); },
                   true, "other users can replace files in DIR/a/b"},
        SafetyCase{"ThroughALinkIntoAnOtherWritableFolder",
                   [](const fs::path& d, const fs::path&) {
                       fs::create_directory_symlink("a/b", d / "via");
                       chmod(d / "a" / "b", 0777);
                   },
                   false, "other users can replace files in DIR/a/b"},
        SafetyCase{"ThroughALinkOfAnotherUserInAStickyFolder",
                   [](const fs::path& d, const fs::path&) {
                       fs::create_directory_symlink("a/b", d / "via");
                       chown_nobody(d / "via");
                       chmod(d, 01777);
                   },
                   true, "the symbolic link DIR/via belongs to another user"}),
    [](const ::testing::TestParamInfo<SafetyCase>& info) { return info.param.name; });

TEST(VerifyExec, RefusesWhatIsNotAVerifiedExecutableAndRunsNothing) {
    Fixture f;
    const fs::path script = f.dir / "script";
    write_file(script, signed_file("#!/bin/sh\necho ran\n", f.key), fs::perms(0755));
    const fs::path bad_elf = f.dir / "bad-elf";
    write_file(bad_elf, signed_file(std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0'), f.key),
               fs::perms(0755));
    const fs::path unsigned_file = f.dir / "unsigned";
    write_file(unsigned_file, read_file(program("readlink")), fs::perms(0755));
    const fs::path damaged = f.dir / "damaged";
    write_file(damaged, flipped(signed_file(read_file(program("readlink")), f.key), 300), fs::perms(0755));

    const struct {
        fs::path package;
        std::string error;
    } cases[] = {
        {script, "refusing " + script.string() + ": not an ELF executable"},
        {bad_elf, bad_elf.string() + ": cannot run it: Exec format error"},
        {unsigned_file, unsigned_file.string() + ": unsigned"},
        {damaged, damaged.string() + ": invalid signature (key " + f.key.id + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package.filename().string());
        const auto run = f.exec(c.package, {"/proc/self/exe"});
        QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(run, f.dir.path());
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "quibor-verify: " + c.error + "\n");
    }
}

TEST(VerifyExec, RefusesAFileThatAnotherProcessHoldsOpenForWriting) {
    Fixture f;
    const fs::path package = f.signed_copy(program("readlink"), f.dir / "pkg");
    const int writer = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto run = f.exec(package, {"/proc/self/exe"});
    ::close(writer);
    QUIBOR_SKIP_IF_CHECKOUT_UNSAFE(run, f.dir.path());
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err == "quibor-verify: refusing " + package.string() + ": another process has it open for writing\n" ||
                run.err == "quibor-verify: " + package.string() + ": cannot run it: Text file busy\n")
        << run.err;
}

}  // namespace
}  // namespace quibor::testing
