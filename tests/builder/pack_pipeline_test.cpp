// quibor-pack as a release pipeline meets it: the same inputs give the same
// package without key options, modes don't depend on the umask, mistakes are
// found before the compression, and a build that is ended early or fails
// leaves nothing behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "builder/pack_helpers.h"
#include "builder/cleanup/cleanup.h"
#include "format/scramble.h"
#include "common/sha256.h"
#include "builder/archive/tar_writer.h"
#include "support/package_builder.h"
#include "support/process.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::RunOptions;
using quibor::testing::RunResult;
using quibor::testing::TempDir;
using quibor::testing::base_environment;
using quibor::testing::read_file;
using quibor::testing::run_process;
using quibor::testing::write_file;
using testing::summary_field;

// The same text is written to upgrade.sh, fed into the expected HMAC and compared with the file
// after refused builds, so those three uses can't drift apart.
const std::string script_text = "#!/bin/sh\nexit 0\n";

// Runs quibor-pack as a separate process inside a folder of the test's own. GoogleTest builds a
// new fixture for each test, so packages, wrappers and changed modes don't carry over from one
// test to the next.
class PackPipeline : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running. Inputs and wrappers lie outside out
    // and tmp, because expect_nothing_left takes any entry in those two for a leftover.
    void SetUp() override {
        if (!fs::exists(testing::pack_tool())) GTEST_SKIP() << "quibor-pack is not built: " << testing::pack_tool();
        write_file(dir / "upgrade.sh", script_text);
        write_file(dir / "info.txt", "#### QUIBOR PACKAGE BUILD INFO START\nx=1\n#### QUIBOR PACKAGE BUILD INFO END\n");
        fs::create_directory(dir / "tmp");
        fs::create_directory(dir / "out");
        fs::create_directory(dir / "bin");
    }

    // The fixed SOURCE_DATE_EPOCH keeps the clock out of the comparison of two builds. TMPDIR
    // points into the fixture, so a temporary folder that outlives its build can be seen there.
    RunOptions environment() const {
        RunOptions options;
        options.env = base_environment();
        options.env["SOURCE_DATE_EPOCH"] = "1764028800";
        options.env["TMPDIR"] = (dir / "tmp").string();
        return options;
    }

    // The prefix comes before the tool in argv, so a command such as env or a memory limiter
    // starts quibor-pack and sets its conditions first. With an empty prefix the tool is started
    // directly.
    RunResult pack(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
        std::vector<std::string> argv = prefix;
        argv.push_back(testing::pack_tool());
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, environment());
    }

    // Keep --tree and its value as the first two elements: several tests turn the build into a
    // --tar one by overwriting args[0] and args[1].
    std::vector<std::string> inputs(const std::string& tree, std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--tree", tree, "--script", dir / "upgrade.sh", "--build-info", dir / "info.txt"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A compiler driver: `body` runs for the link, --version answers 0.
    std::string wrapper(const std::string& name, const std::string& body) const {
        const fs::path path = dir / "bin" / name;
        // The probe is recognised by the first argument alone and exits before the body, so
        // whatever the body logs, breaks or signals happens for other calls. Mode 0755 lets the
        // build execute the script.
        write_file(path, "#!/bin/sh\nif [ \"$1\" = --version ]; then exit 0; fi\n" + body, fs::perms(0755));
        return path;
    }

    // Non-fatal checks, so one run reports leftovers in both folders and a loop goes on to its
    // next case. Call it only where no package was meant to reach the output folder.
    void expect_nothing_left(const std::string& what) const {
        EXPECT_TRUE(testing::folder_entries(dir / "out").empty()) << what << ": left in the output folder";
        EXPECT_TRUE(testing::folder_entries(dir / "tmp").empty()) << what << ": left in TMPDIR";
    }

    TempDir dir;
};

// A small tree whose modes are made under `umask_bits`, as a clone would be.
void make_tree(const fs::path& root, mode_t umask_bits) {
    // The umask belongs to the whole process, so it is put back as soon as the folders exist.
    mode_t old = ::umask(umask_bits);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "etc");
    ::umask(old);
    // File modes are computed instead of left to the umask: under 022 a 0777 file becomes 0755 and
    // a 0666 file 0644, under 002 they become 0775 and 0664, and 0600 stays as it is under both.
    auto file = [&](const fs::path& path, mode_t mode, const std::string& text) {
        write_file(path, text, fs::perms(mode & ~umask_bits));
    };
    // The sizes of these texts, 10, 4 and 2 bytes, appear in the listings that
    // KeepModesStoresThemExactly expects; a change here must be made there too.
    file(root / "bin/run", 0777, "#!/bin/sh\n");
    file(root / "etc/conf", 0666, "a=1\n");
    file(root / "etc/secret", 0600, "s\n");
}

// Builds from two trees of equal content but different modes and times, compares the packages byte
// for byte, then recomputes the keys with OpenSSL, apart from the tool's own derivation. The last
// two builds replace derived keys by a given one and by random ones.
TEST_F(PackPipeline, SameInputsGiveTheSamePackageWithoutKeyOptions) {
    make_tree(dir / "tree", 022);
    auto first = pack(inputs(dir / "tree", {"-o", dir / "out/a"}));
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Another copy of the tree, made later under another umask (a clone under umask 002).
    make_tree(dir / "clone", 002);
    auto args = inputs(dir / "clone");
    args.insert(args.end(), {"-o", dir / "out/b"});
    auto second = pack(args);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(read_file(dir / "out/a") == read_file(dir / "out/b")) << "the packages differ";

    // The summary names the keys, and they are the documented HMAC of the inputs.
    auto digest_key = summary_field(first.out, "digest key");
    auto script_key = summary_field(first.out, "script key");
    ASSERT_TRUE(digest_key && script_key) << first.out;
    EXPECT_EQ(summary_field(second.out, "digest key"), digest_key);
    // The payload is taken out of the finished package, so the keys are checked against the bytes
    // that were really stored.
    const std::string payload = quibor::testing::payload_of(dir / "out/a");
    std::string message;
    // Puts the length before each part as eight bytes, highest first, so that moving bytes from
    // one part to the next changes the message. The 17 bytes of the script are preceded by seven
    // zero bytes and 0x11.
    auto add = [&](std::string_view part) {
        for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(part.size() >> shift & 0xFF);
        message += part;
    };
    unsigned char payload_sum[32];
    ::SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), payload_sum);
    // The payload enters as its 32 raw digest bytes, the script and the build information in full.
    // The order of the three calls is part of the result.
    add(std::string_view(reinterpret_cast<const char*>(payload_sum), 32));
    add(script_text);
    add(read_file(dir / "info.txt"));
    unsigned char mac[32];
    unsigned int size = 0;
    ::HMAC(EVP_sha256(), "quibor-pack keys", 16, reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac, &size);
    // The 32-byte MAC is cut up: bytes 0 to 7 are the digest key, bytes 8 to 15 the script key.
    EXPECT_EQ(*digest_key, to_hex(std::string_view(reinterpret_cast<const char*>(mac), 8)) + " (derived from the inputs)");
    EXPECT_EQ(*script_key, to_hex(std::string_view(reinterpret_cast<const char*>(mac + 8), 8)) + " (derived from the inputs)");

    // A key given on the command line wins over the derived one; the other stays derived.
    args = inputs(dir / "tree");
    args.insert(args.end(), {"--digest-key", "0011223344556677", "-o", dir / "out/c"});
    auto given = pack(args);
    ASSERT_EQ(given.exit_code, 0) << given.err;
    EXPECT_EQ(summary_field(given.out, "digest key"), "0011223344556677 (given)");
    // The field carries its origin in brackets, so this equality covers both the key and the words
    // saying that it was derived.
    EXPECT_EQ(summary_field(given.out, "script key"), script_key);
    args = inputs(dir / "tree");
    args.insert(args.end(), {"--random-keys", "-o", dir / "out/d"});
    auto random = pack(args);
    ASSERT_EQ(random.exit_code, 0) << random.err;
    EXPECT_TRUE(summary_field(random.out, "script key")->ends_with(" (random)")) << random.out;
    EXPECT_NE(summary_field(random.out, "script key"), script_key);
}

// Checks the mode rule directly, without a build. The third argument of member_mode stands for
// --keep-modes.
TEST(PackModes, GroupAndOtherLoseWriteOwnerBitsStay) {
    struct Case {
        std::uint32_t disk;
        bool directory;
        std::uint32_t stored;
    };
    // Without keeping, write for group and others is cleared: 02775 becomes 02755, with the
    // set-group-ID bit left alone. Folders also gain full owner access, so 0500 becomes 0700,
    // while a 0444 file gains nothing.
    const Case cases[] = {
        {0775, false, 0755}, {0664, false, 0644}, {0600, false, 0600}, {0777, false, 0755}, {0444, false, 0444},
        {04755, false, 04755}, {02775, false, 02755}, {06777, false, 06755}, {0700, false, 0700},
        {0775, true, 0755}, {0555, true, 0755}, {01777, true, 01755}, {02770, true, 02750}, {0500, true, 0700},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(member_mode(c.disk, c.directory, false), c.stored) << std::oct << c.disk << " dir " << c.directory;
        // With keeping, the mode on disk is itself the expected value, for files and folders
        // alike.
        EXPECT_EQ(member_mode(c.disk, c.directory, true), c.disk) << std::oct << c.disk;
    }
}

// Builds one tree without and with --keep-modes and reads the stored modes from tar's listing,
// then feeds the kept archive back through --tar.
TEST_F(PackPipeline, KeepModesStoresThemExactly) {
    make_tree(dir / "tree", 002);
    ::chmod((dir / "tree/etc").c_str(), 0555);  // a read-only checkout
    // Every call overwrites payload.xz, so after the last one it holds the --keep-modes payload.
    // The --tar half below depends on that order.
    auto listing = [&](std::vector<std::string> extra) {
        auto args = inputs(dir / "tree");
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-q", "-o", dir / "out/p"});
        auto built = pack(args);
        EXPECT_EQ(built.exit_code, 0) << built.err;
        write_file(dir / "payload.xz", quibor::testing::payload_of(dir / "out/p"));
        // Frees the name, so the next call can't list a package left by this one.
        fs::remove(dir / "out/p");
        auto listed = run_process({"tar", "-tvJf", dir / "payload.xz"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return listed.out;
    };
    // Here etc, 0555 on disk, is listed as 0755 and conf, 0664 on disk, as 0644. The searches
    // include tar's column padding, the owner 0/0 and the zero time, so these are checked along
    // with the modes.
    std::string plain = listing({});
    EXPECT_NE(plain.find("-rw-r--r-- 0/0               4 1970-01-01 00:00 quibor_app/etc/conf"), std::string::npos) << plain;
    EXPECT_NE(plain.find("-rwxr-xr-x 0/0              10 1970-01-01 00:00 quibor_app/bin/run"), std::string::npos) << plain;
    EXPECT_NE(plain.find("-rw------- 0/0               2 1970-01-01 00:00 quibor_app/etc/secret"), std::string::npos) << plain;
    EXPECT_NE(plain.find("drwxr-xr-x 0/0               0 1970-01-01 00:00 quibor_app/etc/"), std::string::npos) << plain;
    // The same two members now show their modes on disk, 0664 and 0555.
    std::string kept = listing({"--keep-modes"});
    EXPECT_NE(kept.find("-rw-rw-r-- 0/0               4 1970-01-01 00:00 quibor_app/etc/conf"), std::string::npos) << kept;
    EXPECT_NE(kept.find("dr-xr-xr-x 0/0               0 1970-01-01 00:00 quibor_app/etc/"), std::string::npos) << kept;
    ::chmod((dir / "tree/etc").c_str(), 0755);

    // A --tar archive is stored as it is: its modes must be a tree's, unless
    // --keep-modes accepts them as they are.
    auto unpacked = run_process({"xz", "-dc", dir / "payload.xz"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    write_file(dir / "kept.tar", unpacked.out);
    auto tar_args = inputs(dir / "tree", {"-q", "-o", dir / "out/p"});
    // Exchanges the --tree pair at the front for --tar and leaves the other arguments alone.
    tar_args[0] = "--tar", tar_args[1] = dir / "kept.tar";
    auto refused = pack(tar_args);
    EXPECT_EQ(refused.exit_code, 1);
    // The tree's top folder was made under umask 002, so the kept archive records it as 0775,
    // where a tree without --keep-modes would give 0755.
    EXPECT_NE(refused.err.find("kept.tar: member quibor_app/: mode 0775 is not one a tree gives"), std::string::npos)
        << refused.err;
    tar_args.push_back("--keep-modes");
    auto accepted = pack(tar_args);
    ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
    write_file(dir / "from-tar.xz", quibor::testing::payload_of(dir / "out/p"));
    auto stored = run_process({"xz", "-dc", dir / "from-tar.xz"});
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    // The tar streams are compared after decompression, so the check doesn't depend on how either
    // payload was compressed.
    EXPECT_TRUE(stored.out == unpacked.out) << "the archive was not stored as it was given";
}

// Each of these is found before the payload is compressed: the compiler
// wrapper logs every call, and only its --version probe (if any) may run.
TEST_F(PackPipeline, MistakesAreFoundBeforeTheCompression) {
    make_tree(dir / "tree", 022);
    // Not a tar archive at all; the text lets the end of the test show that naming it as the
    // output left it untouched.
    write_file(dir / "in.tar", "not read");
    // The wrapper answers the probe before it reaches this body, so the file calls comes into
    // being only when something other than the probe is asked for. Status 1 then fails the build
    // as well.
    const std::string logger = wrapper("logger", "echo link >> \"" + (dir / "calls").string() + "\"\nexit 1\n");
    struct Case {
        std::string what;
        std::vector<std::string> args;  // after the inputs
        // A fragment is enough where the rest of the message depends on the path; the loop
        // separately demands that the message is one line.
        std::string message_part;
        bool tar = false;               // --tar in.tar instead of --tree
    };
    // A valid output path, for the cases whose mistake lies in the compiler.
    const std::string out = dir / "out/pkg";
    // What -o may name but the package must not replace or write through.
    const fs::path nodes = dir / "nodes";
    // These nodes stay outside the output folder, where expect_nothing_left would count them as
    // leftovers.
    fs::create_directory(nodes);
    ASSERT_EQ(::mkfifo((nodes / "fifo").c_str(), 0644), 0);
    fs::create_symlink(dir / "info.txt", nodes / "link-to-file");
    fs::create_symlink(nodes / "fifo", nodes / "link-to-fifo");
    // A check that follows links would report that nothing exists here, so this link can be
    // noticed only by looking at the link itself.
    fs::create_symlink(nodes / "none", nodes / "dangling-link");
    // mknod is tried only as root and may be refused even then, for example in a container. The
    // flag records whether the node exists, and the device case and its later check depend on it.
    // Major 1, minor 3 is Linux's null device.
    const bool device = ::geteuid() == 0 && ::mknod((nodes / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    // Each row has one mistake. The spelling out/../info.txt names the build information by
    // another path, so comparing the texts of the paths wouldn't find it. The program false starts
    // but fails the probe, unlike bin/none, which can't be started.
    std::vector<Case> cases = {
        {"missing output folder", {"-o", dir / "out/none/pkg"}, "the output folder " + (dir / "out/none").string() + ": No such file or directory"},
        {"output folder is a file", {"-o", dir / "upgrade.sh/pkg"}, "the output folder " + (dir / "upgrade.sh").string() + " is not a folder"},
        {"output is a folder", {"-o", dir / "out"}, (dir / "out").string() + ": is a folder"},
        {"output is the script", {"-o", dir / "upgrade.sh"}, "is the --script input"},
        {"output is the build information", {"-o", dir / "out/../info.txt"}, "is the --build-info input"},
        {"output is the tar", {"-o", dir / "in.tar"}, "is the --tar input", true},
        {"output is the compiler", {"-o", logger}, "is the --cxx input"},
        {"output inside the tree", {"-o", dir / "tree/etc/pkg"}, "lies inside --tree"},
        {"output inside the tree by a link", {"-o", dir / "tree-link/pkg"}, "lies inside --tree"},
        {"missing compiler", {"--cxx", dir / "bin/none", "-o", out}, (dir / "bin/none").string() + ": cannot start the compiler"},
        {"compiler that doesn't run", {"--cxx", "false", "-o", out}, "the compiler doesn't run: false exited with status 1"},
        {"output is a FIFO", {"-o", nodes / "fifo"}, "-o " + (nodes / "fifo").string() + " is a FIFO; quibor-pack replaces only a regular file"},
        {"output is a link to a file", {"-o", nodes / "link-to-file"}, "-o " + (nodes / "link-to-file").string() + " is a symbolic link"},
        {"output is a link to a FIFO", {"-o", nodes / "link-to-fifo"}, " is a symbolic link"},
        {"output is a dangling link", {"-o", nodes / "dangling-link"}, " is a symbolic link"},
    };
    if (device) cases.push_back({"output is a device", {"-o", nodes / "null"}, (nodes / "null").string() + " is a character device"});
    else std::cout << "not covering a device node at -o: mknod needs root\n";
    // By its text tree-link/pkg lies beside the tree, but it resolves to tree/bin/pkg. The table
    // holds just the path, so making the link after the table is early enough; the loop needs it.
    fs::create_directory_symlink(dir / "tree/bin", dir / "tree-link");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = inputs(dir / "tree");
        if (c.tar) args[0] = "--tar", args[1] = dir / "in.tar";
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Rows about the compiler bring their own --cxx; the others get the logger, so that a link
        // would leave its trace.
        if (std::find(args.begin(), args.end(), "--cxx") == args.end()) args.insert(args.end(), {"--cxx", logger});
        auto result = pack(args);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
        // One newline means one line of message: no second error and no extra warning.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(fs::exists(dir / "calls")) << "the compiler was used for a link";
        expect_nothing_left(c.what);
    }
    // The files named as outputs must come through the refusals unchanged.
    EXPECT_EQ(read_file(dir / "upgrade.sh"), script_text);
    EXPECT_EQ(read_file(dir / "in.tar"), "not read");
    EXPECT_FALSE(fs::exists(dir / "tree/etc/pkg"));
    // symlink_status looks at the node itself. Following the links would report the FIFO or
    // nothing, and hide a link that had been replaced.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(nodes / "fifo")));
    for (const char* link : {"link-to-file", "link-to-fifo", "dangling-link"})
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(nodes / link))) << link;
    if (device) {
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(nodes / "null")));
    }
    // Root may write to a folder whatever its mode, so this case needs an ordinary user. The mode
    // is put back before the checks, so a failed one doesn't leave the folder closed.
    if (::geteuid() != 0) {
        ::chmod((dir / "out").c_str(), 0555);
        auto args = inputs(dir / "tree");
        args.insert(args.end(), {"--cxx", logger, "-o", out});
        auto result = pack(args);
        ::chmod((dir / "out").c_str(), 0755);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("takes no new file: Permission denied"), std::string::npos) << result.err;
    }
}

// A compiler that exits 0 without leaving an executable of the target gets
// nothing published.
TEST_F(PackPipeline, OnlyAnElfExecutableOfTheTargetIsPublished) {
    make_tree(dir / "tree", 022);
    // An older package at the output path, outside the folder checked for leftovers. It is written
    // once, before the loop, so each failed build has to leave it as it was.
    write_file(dir / "pkg", "old package", fs::perms(0755));
    // An ELF header of an AArch64 PIE: class 64, little-endian, ET_DYN, EM_AARCH64.
    std::string aarch64(64, '\0');
    // The literal is split after \x7f because E is a hex digit and would be read as part of the
    // escape. The seven bytes are the magic number, class, byte order and version.
    aarch64.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
    // Offsets 16 and 18 are the low bytes of the ELF type and machine fields. The header is
    // little-endian and the rest is zero, so one byte sets each field.
    aarch64[16] = 3;
    aarch64[18] = static_cast<char>(183);
    write_file(dir / "aarch64.elf", aarch64);
    std::string object = aarch64;
    object[16] = 1;  // ET_REL
    // 62 is x86-64, so the machine is right and the refusal has to come from the type.
    object[18] = 62;
    write_file(dir / "object.elf", object);
    // Builds a wrapper body that walks the arguments to the one after -o, runs the action with
    // that path in $out and exits 0. The compiler thus claims success, and the refusal must come
    // from inspecting the output.
    auto output_of = [](const std::string& action) {
        return "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n" + action + "\nexit 0\n";
    };
    struct Case {
        std::string what;
        std::string body;
        std::string message_part;
    };
    const Case cases[] = {
        {"no output", output_of(": nothing"), "exited with status 0 but wrote no file; nothing was written"},
        {"a text file", output_of("echo text > \"$out\""), "not an ELF executable for x86-64 (no ELF header)"},
        {"another machine", output_of("cp '" + (dir / "aarch64.elf").string() + "' \"$out\""),
         "not an ELF executable for x86-64 (ELF machine 183)"},
        {"an object file", output_of("cp '" + (dir / "object.elf").string() + "' \"$out\""),
         "not an ELF executable for x86-64 (ELF type 1 is not executable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = inputs(dir / "tree");
        // The pointer difference is the row's index, which names the wrappers cc-0 to cc-3 and
        // gives each case a script of its own.
        args.insert(args.end(), {"--cxx", wrapper("cc-" + std::to_string(&c - cases), c.body), "-o", dir / "pkg"});
        auto result = pack(args);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(c.message_part), std::string::npos) << result.err;
        EXPECT_EQ(read_file(dir / "pkg"), "old package");
        expect_nothing_left(c.what);
    }
}

// Every signal that ends a process by default and comes from outside it,
// while the compiler runs: the compiler is ended, the temporary folder (with
// a sub-folder the compiler made) and the output's temporary file go, no
// output appears, and the status is 128 + the signal.
TEST_F(PackPipeline, EndSignalsLeaveNothingBehind) {
    make_tree(dir / "tree", 022);
    // The number is what gets sent and what the status is computed from; the name labels the trace
    // and the wrapper's file.
    struct Case {
        int signo;
        std::string name;
    };
    // SIGKILL has no row: a process can't catch it, so it gets no chance to clean up.
    const Case cases[] = {
        {SIGINT, "INT"},       {SIGTERM, "TERM"},     {SIGHUP, "HUP"},   {SIGQUIT, "QUIT"},   {SIGUSR1, "USR1"},
        {SIGUSR2, "USR2"},     {SIGALRM, "ALRM"},     {SIGPIPE, "PIPE"}, {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
        {SIGVTALRM, "VTALRM"}, {SIGPROF, "PROF"},     {SIGIO, "IO"},     {SIGPWR, "PWR"},     {SIGRTMIN + 1, "RTMIN+1"},
        {SIGRTMAX, "RTMAX"},
    };
    // The wrapper puts files beside its output, then signals $PPID, the process that started it,
    // so the signal comes while the link is under way. Its exec turns the shell into the sleep
    // under the same process ID, so ending the compiler leaves no separate sleep behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sleep writes nowhere, so that a compiler left running could not
        // keep the test waiting for the end of the build's output.
        const std::string cxx = wrapper(
            "signals-" + c.name,
            "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=$2; fi; shift; done\n"
            "mkdir -p \"${out%/*}/sub/deeper\" && echo partial > \"${out%/*}/sub/deeper/file\" && echo x > \"$out\"\n"
            "kill -" + std::to_string(c.signo) + " $PPID\nexec sleep 600 >/dev/null 2>&1\n");
        auto args = inputs(dir / "tree");
        args.insert(args.end(), {"--cxx", cxx, "-o", dir / "out/pkg"});
        // The signals at their defaults whatever the test runner left ignored.
        auto result = pack(args, {"env", "--default-signal"});
        // The process must exit by itself. A shell shows 143 both for a process killed by SIGTERM
        // and for one that exits with 128 + 15, so the status alone wouldn't tell them apart.
        EXPECT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, 128 + c.signo) << result.describe();
        EXPECT_NE(result.err.find("quibor-pack: ended by signal " + std::to_string(c.signo) + "; no package was written\n"),
                  std::string::npos)
            << result.err;
        expect_nothing_left(c.name);
    }
}

// An allocation that fails (here the whole --tar held in an address space
// too small for it) is a failure like any other: a message, status 1, and
// the temporary folder removed, not an abort.
TEST_F(PackPipeline, AllocationFailureLeavesNothingBehind) {
    // A limit of 1 GiB, given as a command prefix for pack. An empty prefix means that the
    // limiting program is absent.
    const std::vector<std::string> limit = testing::memory_limited(std::size_t{1} << 30);
    if (limit.empty()) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    {
        // Opening the stream creates the empty file, and the block closes it before the resize.
        std::ofstream large(dir / "large.tar");
    }
    // Eight times the memory limit, though the hole takes up almost no disk space. The wide type
    // keeps the shift from overflowing an int.
    fs::resize_file(dir / "large.tar", std::uintmax_t{8} << 30);  // sparse
    auto args = inputs(dir / "tree");
    args[0] = "--tar", args[1] = dir / "large.tar";
    args.insert(args.end(), {"-o", dir / "out/pkg"});
    auto result = pack(args, limit);
    EXPECT_EQ(result.exit_code, 1) << result.describe();
    // The whole error output is compared, so nothing may be printed besides this message.
    EXPECT_EQ(result.err, "quibor-pack: out of memory; no package was written\n");
    expect_nothing_left("out of memory");
}

// The compiler driver keeps its own temporary files (the assembly and object
// files made from the items) in TMPDIR; they go with the temporary folder,
// also when a signal ends the build before the driver could remove them.
TEST_F(PackPipeline, TheCompilersOwnTemporaryFilesGoWithTheFolder) {
    make_tree(dir / "tree", 022);
    // The wrapper writes to the TMPDIR it is given and never removes the file. Had the build
    // passed on its own TMPDIR unchanged, the file would lie directly in the fixture's tmp and be
    // found below.
    const std::string cxx = wrapper(
        "temporaries", "echo '.incbin \"payload\"' > \"${TMPDIR:-/tmp}/ccQuibor.s\"\n"
                       "kill -TERM $PPID\nexec sleep 600\n");
    auto args = inputs(dir / "tree");
    args.insert(args.end(), {"--cxx", cxx, "-o", dir / "out/pkg"});
    auto result = pack(args, {"env", "--default-signal=TERM"});
    EXPECT_EQ(result.exit_code, 128 + SIGTERM) << result.describe();
    expect_nothing_left("the compiler's temporary file");
}

// The counterpart of the signal tests for a build that succeeds: folders nested by the compiler
// must go then too.
TEST_F(PackPipeline, TheCompilersSubFoldersAreRemovedToo) {
    make_tree(dir / "tree", 022);
    const std::string real = testing::have_program("g++") ? "g++" : "c++";
    // Finds the output as the argument ending in /package, so it relies on the build giving its
    // link output that name. The exec then hands every argument to the real driver, whose status
    // becomes the wrapper's.
    const std::string cxx = wrapper(
        "nested", "for a; do case $a in */package) out=$a;; esac; done\n"
                  "mkdir -p \"${out%/*}/cache/objects\" && echo o > \"${out%/*}/cache/objects/a.o\"\n"
                  "exec " + real + " \"$@\"\n");
    auto args = inputs(dir / "tree");
    // The package goes outside the output folder, and only TMPDIR is checked for leftovers.
    args.insert(args.end(), {"--cxx", cxx, "-q", "-o", dir / "pkg"});
    auto result = pack(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(testing::folder_entries(dir / "tmp").empty()) << "left in TMPDIR";
}

TEST(PackCleanup, RemoveTreeTakesEverythingAndFollowsNoLink) {
    TempDir dir;
    const fs::path top = dir / "top";
    fs::create_directories(top / "a/b/c");
    write_file(top / "a/b/c/file", "x");
    write_file(top / "a/file", "y");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside/keep", "keep");
    // A link inside the doomed tree to a folder outside it: the link has to be removed, and the
    // file behind it kept.
    fs::create_directory_symlink(dir / "outside", top / "a/link");
    for (int i = 0; i < 300; ++i) write_file(top / ("many-" + std::to_string(i)), "");  // more than one read
    fs::create_directories(top / "read-only/inner");
    // Without write permission even the owner can't remove inner from this folder, so the removal
    // must change the mode first. Root wouldn't notice the difference.
    fs::permissions(top / "read-only", fs::perms(0500));
    remove_tree(top.c_str());
    EXPECT_FALSE(fs::exists(top));
    EXPECT_EQ(read_file(dir / "outside/keep"), "keep");
    remove_tree((dir / "none").c_str());  // nothing there: nothing happens
}

// A compiler may leave folders without any permission (mode 000); their owner
// can still remove them. Root ignores folder permissions, so as root the
// removal runs as nobody, in a folder nobody owns.
TEST(PackCleanup, RemoveTreeTakesFoldersWithoutPermissions) {
    TempDir dir;
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    // Anyone may create entries here, as in /tmp, so the child can make its tree after it has
    // changed user.
    fs::permissions(shared, fs::perms(01777));
    // The child also needs search permission on the folder above to reach the shared one.
    fs::permissions(dir.path(), fs::perms(0755));
    // Giving up root can't be undone, so it happens in a child. The child leaves through _exit,
    // which runs no destructors, so it doesn't remove the parent's test folder. Its status tells
    // the result: 0 removed, 1 still there, 3 user not changed, 4 tree not made.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user ID goes last, because after that the process may no longer change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const std::string top = (shared / "top").string();
        // Modes are taken away from the innermost folder outwards: once closed has mode 0, the
        // paths below it can't be reached. The removal has to work the other way and open each
        // folder before entering it.
        if (::mkdir(top.c_str(), 0700) != 0 || ::mkdir((top + "/closed").c_str(), 0700) != 0 ||
            ::mkdir((top + "/closed/inner").c_str(), 0700) != 0 ||
            ::mkdir((top + "/closed/inner/deeper").c_str(), 0700) != 0 ||
            ::chmod((top + "/closed/inner/deeper").c_str(), 0) != 0 || ::chmod((top + "/closed/inner").c_str(), 0) != 0 ||
            ::chmod((top + "/closed").c_str(), 0) != 0)
            ::_exit(4);
        remove_tree(top.c_str());
        struct stat st {};
        ::_exit(::lstat(top.c_str(), &st) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only if the child exited normally, so this comes before the
    // comparisons.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
    // The folders above the test folder may be closed to nobody. That says nothing about the
    // removal, so the test is skipped instead of failed.
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "nobody can't reach the test folder " << shared;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a folder of mode 000 stopped the removal";
}

// Names from the tree and the command line reach the terminal escaped.
TEST_F(PackPipeline, MessagesEscapeControlBytes) {
    // Holds a terminal sequence that sets the window title, one that clears the screen, and a
    // newline that would split the message.
    const std::string hostile = "a\x1b]0;owned\x07\x1b[2Jb\n";
    fs::create_directory(dir / "tree");
    // Here the name is met while walking the tree; the two later builds get it from the command
    // line.
    ASSERT_EQ(::mkfifo((dir / "tree" / hostile).c_str(), 0644), 0);
    auto fifo = pack(inputs(dir / "tree", {"-o", dir / "out/pkg"}));
    EXPECT_EQ(fifo.exit_code, 1);
    // Each control byte must come out as four visible characters, a backslash, x and two hex
    // digits, with the final newline as \x0a.
    EXPECT_NE(fifo.err.find("/tree/a\\x1b]0;owned\\x07\\x1b[2Jb\\x0a: is a FIFO"), std::string::npos) << fifo.err;
    auto missing = pack({"--tree", dir / "tree", "--script", dir / hostile, "--build-info", dir / "info.txt", "-o",
                         dir / "out/pkg"});
    EXPECT_EQ(missing.exit_code, 1);
    auto target = pack(inputs(dir / "tree", {"--target", hostile, "-o", dir / "out/pkg"}));
    // A bad option value ends with status 2, whereas the bad inputs above end with 1.
    EXPECT_EQ(target.exit_code, 2);
    for (const RunResult* result : {&fifo, &missing, &target}) {
        EXPECT_EQ(std::count(result->err.begin(), result->err.end(), '\n'), 1) << result->err;
        // Leaves out the last byte, the newline that ends the message; the count above ensures
        // that there is no other.
        EXPECT_TRUE(std::none_of(result->err.begin(), result->err.end() - 1,
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            << result->err;
    }
}

}  // namespace
}  // namespace quibor::pack
