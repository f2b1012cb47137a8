// Packages run end to end in emulated gateway roots: BusyBox as /bin/sh and the
// tools, only glibc as libraries, and for AArch64 and armhf the package and
// BusyBox run under qemu-user. Each run gets a fresh root; packages are built once.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "gateway/elf_file.h"
#include "gateway/gateway_root.h"
#include "gateway/tree_listing.h"
#include "support/package_builder.h"

namespace quibor::testing {
namespace {

const fs::path kSampleDir = fs::path(QUIBOR_SOURCE_DIR) / "sample";
constexpr std::string_view kPackage = "/data/package";
constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";
constexpr std::string_view kStoredScript = "/tmp/quibor_upgrade.sh";

std::string sample_build_info() { return read_file(kSampleDir / "build-info.txt"); }

// A tree as the sample script installs it from `tree`: with the build
// record it stores and, where the tree lists conffiles, their SHA-256.
std::map<std::string, std::string> installed_listing(const fs::path& tree, std::vector<std::string> conffiles = {}) {
    std::map<std::string, std::string> records = {{"opkg/info/quibor-build-info.txt", sample_build_info()}};
    std::string sums;
    for (const std::string& path : conffiles) sums += sha256_of(tree / path.substr(1)) + "  " + path + "\n";
    if (!sums.empty()) records["opkg/info/quibor-conffiles.sha256"] = sums;
    return listing_with(tree, records, true);
}
const std::vector<std::string> kSampleConffiles = {"/etc/modem.conf", "/app/config/network.conf"};

enum class Kind {
    sample,               // the sample upgrade script and tree
    sample_wrong_digest,  // the same, with a digest that doesn't match the payload
    sample_stripped,      // the sample package stripped with binutils' strip for its machine
    outcome,              // a script that ends as /data/outcome says
    dumper,               // a script that dumps its own payload; a larger payload
    long_names,           // the sample script with a tree of names and link targets of 100 bytes or more
    segmented,            // the sample script, a tree of several mebibytes, its payload in segments
    longest_names,        // the sample script with a tree of the longest member names the payload may hold
    damaged_digest,       // the sample, with a digest item that is no hexadecimal text: every mode fails
};

// Ends as the file /data/outcome of the root says: an exit status, or "killed".
constexpr std::string_view kOutcomeScript =
    "outcome=$(cat /data/outcome)\n"
    "if [ \"$outcome\" = killed ]; then kill -KILL $$; fi\n"
    "exit \"$outcome\"\n";

constexpr std::string_view kDumperScript =
    "FWQBX_DUMPOUT=STDOUT \"$FWQBX_ELFILE\" | cat > /data/dump-from-script || exit 10\n"
    "printf '%s' \"$FWQBX_ELFILE\" > /data/elfile\n";

// A tree whose payload is several pipe buffers long even after compression.
fs::path incompressible_tree(const fs::path& dir) {
    const fs::path tree = dir / "incompressible-tree";
    if (fs::exists(tree)) return tree;
    fs::create_directories(tree / "bin");
    std::mt19937 random(20261125);
    std::string blob(768 * 1024, '\0');
    for (char& byte : blob) byte = static_cast<char>(random());
    write_file(tree / "blob", blob);
    write_file(tree / "bin" / "start", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    return tree;
}

// The sample tree with names and link targets that need GNU long-name and
// long-link records: a 100-byte folder name, a deep path of about 700 bytes,
// a 255-byte file name and a 300-byte link target.
fs::path long_name_tree(const fs::path& dir) {
    const fs::path tree = dir / "long-name-tree";
    if (fs::exists(tree)) return tree;
    fs::copy(kSampleDir / "tree", tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string folder100(99 - std::string("quibor_app/").size(), 'd');
    std::string deep = folder100;
    for (char c : {'e', 'f', 'g'}) deep += "/" + std::string(200, c);
    fs::create_directories(tree / deep);
    write_file(tree / deep / std::string(255, 'n'), "deep\n");
    std::string target = "../" + deep + "/" + std::string(255, 'n');
    while (target.size() < 300) target = "./" + target;
    fs::create_directories(tree / "links");
    fs::create_symlink(target, tree / "links" / "to-deep");
    return tree;
}

// About 5 MiB of settings text, program-like tables and random bytes: enough
// for four segments, with matches that reach across their edges.
fs::path segmentable_tree(const fs::path& dir) {
    const fs::path tree = dir / "segmentable-tree";
    if (fs::exists(tree)) return tree;
    fs::create_directories(tree / "etc");
    fs::create_directories(tree / "lib");
    std::mt19937 random(20261224);
    for (int i = 0; i < 5; ++i) {
        std::string text, table, noise(200 * 1024, '\0');
        while (text.size() < 400 * 1024) text += "option " + std::to_string(random() % 300) + " enable\n";
        while (table.size() < 400 * 1024) {
            std::uint32_t word = random();
            for (int k = 0; k < 8; ++k, word += 16) table.append(reinterpret_cast<const char*>(&word), 4);
        }
        for (char& byte : noise) byte = static_cast<char>(random());
        write_file(tree / "etc" / ("settings" + std::to_string(i) + ".conf"), text);
        write_file(tree / "lib" / ("lib" + std::to_string(i) + ".so"), table + noise + table, fs::perms(0755));
    }
    return tree;
}

// The longest member names a payload may hold are 4,000 bytes, quibor_app/
// included: here 15 folders of 250 bytes and a file name of 224 bytes.
constexpr std::size_t kLongestName = 4000;
std::string longest_name_below_root() {
    std::string name;
    for (int i = 0; i < 15; ++i) name += std::string(250, static_cast<char>('a' + i)) + "/";
    return name + std::string(kLongestName - std::string("quibor_app/").size() - name.size(), 'z');
}

// Builds the package of the longest names. Its tree's paths on this machine
// would pass PATH_MAX from the test folder, so the tree is made, and given to
// quibor-pack, relative to its parent folder.
fs::path build_longest_names_package(const fs::path& dir, PackageInputs inputs, const std::string& name) {
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || ::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change to " + dir.string());
    const fs::path deepest = fs::path("longest-tree") / longest_name_below_root();
    fs::create_directories(deepest.parent_path());
    write_file(deepest, "deepest\n");
    inputs.tree = "longest-tree";
    const fs::path package = build_package(dir, inputs, name);
    const bool back = ::fchdir(here) == 0;
    ::close(here);
    if (!back) throw std::runtime_error("cannot change back to the test's folder");
    return package;
}

// The sample package after `strip --strip-all` of the machine's binutils, as
// a release step or a gateway's build system may do to any executable.
fs::path stripped_sample_package(Arch arch, const fs::path& sample, const fs::path& dir) {
    const std::string strip = arch == Arch::aarch64 ? "aarch64-linux-gnu-strip"
                              : arch == Arch::armhf ? "arm-linux-gnueabihf-strip"
                                                    : "strip";
    const fs::path stripped = dir / (std::string(arch_name(arch)) + "-stripped");
    RunOptions options;
    options.env = base_environment();
    const RunResult result = run_process({strip, "--strip-all", "-o", stripped.string(), sample.string()}, options);
    if (!result.exited || result.exit_code != 0)
        throw std::runtime_error(strip + " failed (binutils for the machine are needed): " + result.describe());
    return stripped;
}

// Each package once per process and architecture; runs get copies.
const fs::path& package_for(Arch arch, Kind kind) {
    static TempDir dir;
    static std::map<std::pair<Arch, Kind>, fs::path> built;
    if (auto it = built.find({arch, kind}); it != built.end()) return it->second;

    if (kind == Kind::sample_stripped) {
        fs::path stripped = stripped_sample_package(arch, package_for(arch, Kind::sample), dir.path());
        return built.emplace(std::pair{arch, kind}, std::move(stripped)).first->second;
    }
    PackageInputs inputs;
    inputs.target = std::string(arch_name(arch));
    inputs.build_info = sample_build_info();
    std::string name = std::string(arch_name(arch)) + "-";
    switch (kind) {
        case Kind::sample:
        case Kind::sample_wrong_digest:
            inputs.script = read_file(kSampleDir / "upgrade.sh");
            inputs.tree = kSampleDir / "tree";
            if (kind == Kind::sample_wrong_digest) {
                inputs.digest = std::string(64, '0');
                name += "wrong-digest";
            } else {
                name += "sample";
            }
            break;
        case Kind::sample_stripped:
            break;  // made above
        case Kind::outcome:
            inputs.script = std::string(kOutcomeScript);
            name += "outcome";
            break;
        case Kind::long_names:
            inputs.script = read_file(kSampleDir / "upgrade.sh");
            inputs.tree = long_name_tree(dir.path());
            name += "long-names";
            break;
        case Kind::dumper:
            inputs.script = std::string(kDumperScript);
            inputs.tree = incompressible_tree(dir.path());
            name += "dumper";
            break;
        case Kind::segmented:
            inputs.script = read_file(kSampleDir / "upgrade.sh");
            inputs.tree = segmentable_tree(dir.path());
            inputs.extra_args = {"--jobs", "4"};
            name += "segmented";
            break;
        case Kind::longest_names:
            inputs.script = read_file(kSampleDir / "upgrade.sh");
            name += "longest-names";
            return built.emplace(std::pair{arch, kind}, build_longest_names_package(dir.path(), inputs, name))
                .first->second;
        case Kind::damaged_digest:
            inputs.script = read_file(kSampleDir / "upgrade.sh");
            inputs.tree = kSampleDir / "tree";
            inputs.digest_item = std::string(64, 'z');
            name += "damaged-digest";
            break;
    }
    return built.emplace(std::pair{arch, kind}, build_package(dir.path(), inputs, name)).first->second;
}

std::string failure_message(int status) {
    return "Error, upgrade script has terminated with " + std::to_string(status) + "!\n";
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

class GatewayTest : public ::testing::TestWithParam<RootKind> {
protected:
    void SetUp() override { QUIBOR_REQUIRE_GATEWAY(GetParam()); }

    Arch arch() const { return GetParam().arch; }

    // A fresh root holding a copy of the package at /data/package.
    std::unique_ptr<GatewayRoot> root_with(Kind kind) const {
        auto root = std::make_unique<GatewayRoot>(GetParam());
        root->put_executable(package_for(arch(), kind), kPackage);
        return root;
    }
};

struct SampleRun {
    std::string name;
    Kind kind;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string installed_at;  // where the sample tree is afterwards; empty: installed nowhere
};

TEST_P(GatewayTest, SampleUpgradeVerifiesThePayloadInstallsTheTreeAndCleansUp) {
    const std::vector<SampleRun> runs = {
        {"upgrade into the default location", Kind::sample, {}, {}, 0, "/opt/quibor_app"},
        {"upgrade into QUIBOR_INSTALL_DIR", Kind::sample, {}, {{"QUIBOR_INSTALL_DIR", "/data/apps"}}, 0,
         "/data/apps/quibor_app"},
        {"-n: installed, no maintainer scripts run", Kind::sample, {"-n"}, {}, 0, "/opt/quibor_app"},
        {"a package that was stripped again", Kind::sample_stripped, {}, {}, 0, "/opt/quibor_app"},
        {"payload that doesn't match the digest", Kind::sample_wrong_digest, {}, {}, 1, ""},
    };
    const auto sample_tree = installed_listing(kSampleDir / "tree", kSampleConffiles);
    for (const SampleRun& run : runs) {
        SCOPED_TRACE(run.name);
        const auto root = root_with(run.kind);
        // What an earlier upgrade left.
        fs::create_directories(root->host("/opt/quibor_app"));
        write_file(root->host("/opt/quibor_app/previous"), "1\n");
        const auto previous_tree = listing(root->host("/opt/quibor_app"));
        write_file(root->host(kRecord), "an earlier record\n");
        write_file(root->host("/dev/NULL"), "");

        RunOptions options;
        options.env = base_environment();
        options.env.insert(run.env.begin(), run.env.end());
        std::vector<std::string> argv = {std::string(kPackage)};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        const RunResult result = root->run(argv, options);

        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, run.status) << result.describe();
        if (run.status == 0) {
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(read_file(root->host(kRecord)), sample_build_info());
        } else {
            EXPECT_TRUE(ends_with(result.err, failure_message(run.status))) << result.err;
            EXPECT_FALSE(fs::exists(root->host(kRecord)));
        }
        if (!run.installed_at.empty()) {
            EXPECT_EQ(listing(root->host(run.installed_at)), sample_tree);
            // The link, the tree it points to, and the previous tree kept as the fallback.
            EXPECT_EQ(names_in(root->host(run.installed_at).parent_path()),
                      (run.installed_at == "/opt/quibor_app"
                           ? std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}
                           : std::set<std::string>{"quibor_app", ".quibor_app.1"}))
                << "staging or status folders left beside the installation";
        }
        if (run.installed_at != "/opt/quibor_app") {
            EXPECT_EQ(listing(root->host("/opt/quibor_app")), previous_tree) << "the earlier installation changed";
        }
        EXPECT_FALSE(fs::exists(root->host(kPackage))) << "the package did not remove itself";
        EXPECT_FALSE(fs::exists(root->host(kStoredScript)));
        EXPECT_FALSE(fs::exists(root->host("/dev/NULL")));
    }
}

// BusyBox tar of the gateway unpacks long-name and long-link records exactly,
// through the sample script unchanged.
TEST_P(GatewayTest, SampleUpgradeInstallsLongNamesAndLinkTargetsExactly) {
    const auto root = root_with(Kind::long_names);
    RunOptions options;
    options.env = base_environment();
    const RunResult result = root->run({std::string(kPackage)}, options);
    ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    const auto installed = listing(root->host("/opt/quibor_app"));
    EXPECT_EQ(installed,
              installed_listing(long_name_tree(package_for(arch(), Kind::long_names).parent_path()), kSampleConffiles));
    EXPECT_EQ(installed.count("links/to-deep"), 1u);
    EXPECT_GE(fs::read_symlink(root->host("/opt/quibor_app/links/to-deep")).string().size(), 300u);
}

TEST_P(GatewayTest, FailingScriptGivesItsStatusAndTheMessage) {
    struct Case {
        std::string outcome;
        int status;
    };
    const std::vector<Case> cases = {{"1", 1}, {"3", 3}, {"255", 255}, {"killed", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("outcome " + c.outcome);
        const auto root = root_with(Kind::outcome);
        write_file(root->host("/data/outcome"), c.outcome + "\n");
        write_file(root->host(kRecord), "an earlier record\n");

        const RunResult result = root->run({std::string(kPackage)});

        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, c.status) << result.describe();
        EXPECT_EQ(result.err, failure_message(c.status));
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(root->host(kRecord)));
        EXPECT_FALSE(fs::exists(root->host(kPackage)));
        EXPECT_FALSE(fs::exists(root->host(kStoredScript)));
    }
}

TEST_P(GatewayTest, InfoQueryPrintsTheBlockAndLeavesEverythingInPlace) {
    const auto root = root_with(Kind::sample);

    const RunResult result = root->run({std::string(kPackage), "-i"});

    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, sample_build_info());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(root->host(kPackage)));
    EXPECT_FALSE(fs::exists(root->host(kStoredScript)));
    EXPECT_FALSE(fs::exists(root->host(kRecord)));
}

TEST_P(GatewayTest, PayloadDumpThroughABusyBoxPipeEqualsThePayloadItem) {
    const std::string payload = payload_of(package_for(arch(), Kind::dumper));
    {
        SCOPED_TRACE("started from a shell");
        const auto root = root_with(Kind::dumper);
        const RunResult result = root->shell("FWQBX_DUMPOUT=STDOUT /data/package | cat > /tmp/dump");
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, 0) << result.describe();
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(root->host("/tmp/dump")) == payload) << "the dump differs from the payload item";
    }
    {
        SCOPED_TRACE("started by the upgrade script through FWQBX_ELFILE");
        const auto root = root_with(Kind::dumper);
        const RunResult result = root->run({std::string(kPackage)});
        ASSERT_TRUE(result.exited) << result.describe();
        EXPECT_EQ(result.exit_code, 0) << result.describe();
        EXPECT_EQ(read_file(root->host("/data/elfile")), kPackage);
        EXPECT_TRUE(read_file(root->host("/data/dump-from-script")) == payload)
            << "the dump differs from the payload item";
    }
}

// BusyBox's xz on the gateway reads a payload compressed in segments: the
// sample script verifies it and installs exactly the tree.
TEST_P(GatewayTest, PayloadInSegmentsInstallsExactly) {
    const auto root = root_with(Kind::segmented);
    RunOptions options;
    options.env = base_environment();
    const RunResult result = root->run({std::string(kPackage)}, options);
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listing(root->host("/opt/quibor_app")),
              installed_listing(segmentable_tree(package_for(arch(), Kind::segmented).parent_path())));
    EXPECT_FALSE(fs::exists(root->host(kPackage)));
}

// Three upgrades in a row of a tree with the longest names the payload may
// hold, into an install folder of the 64 bytes that limit assumes: each
// installs, and each removes the fallback the one before kept, though BusyBox
// tar and rm work with whole paths, which must stay within PATH_MAX.
TEST_P(GatewayTest, ThreeUpgradesWithTheLongestNamesIntoA64ByteFolderEachRemoveTheFallback) {
    const std::string install_dir = "/data/" + std::string(58, 'i');
    ASSERT_EQ(install_dir.size(), 64u);
    const auto root = std::make_unique<GatewayRoot>(GetParam());
    RunOptions options;
    options.env = base_environment();
    options.env["QUIBOR_INSTALL_DIR"] = install_dir;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("upgrade " + std::to_string(round));
        root->put_executable(package_for(arch(), Kind::longest_names), kPackage);
        const RunResult result = root->run({std::string(kPackage)}, options);
        ASSERT_TRUE(result.exited && result.exit_code == 0) << result.describe();
        EXPECT_EQ(names_in(root->host(install_dir)),
                  (round == 1 ? std::set<std::string>{"quibor_app", ".quibor_app.1"}
                              : std::set<std::string>{"quibor_app", ".quibor_app.1", ".quibor_app.2"}));
        // Read in the root, where the whole path fits.
        const RunResult deepest = root->shell("cat '" + install_dir + "/quibor_app/" + longest_name_below_root() + "'");
        EXPECT_TRUE(deepest.exited && deepest.exit_code == 0 && deepest.out == "deepest\n") << deepest.describe();
    }
}

// The README's check of a package without installing it can't pass when the
// dump fails: a package whose digest item is damaged writes no payload and
// exits 1, and BusyBox xz -t passes empty input, so the dump's own status
// must count.
TEST_P(GatewayTest, TheReadmeCheckOfAPackageFailsWhenItsDumpFails) {
    const std::string readme = read_file(fs::path(QUIBOR_SOURCE_DIR) / "README.md");
    const auto at = readme.find("\nFWQBX_DUMPOUT=STDOUT ./package ");
    ASSERT_NE(at, std::string::npos) << "no check of a package in the README";
    const std::string recipe = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    for (const auto& [kind, intact] : {std::pair{Kind::sample, true}, std::pair{Kind::damaged_digest, false}}) {
        SCOPED_TRACE(intact ? "an intact package" : "a package whose dump fails");
        const auto root = root_with(kind);
        const RunResult result = root->shell("cd /data && " + recipe);
        ASSERT_TRUE(result.exited) << result.describe();
        if (intact) {
            EXPECT_EQ(result.exit_code, 0) << recipe << "\n" << result.describe();
            EXPECT_EQ(result.out, "intact\n");
        } else {
            EXPECT_NE(result.exit_code, 0) << recipe << "\n" << result.describe();
            EXPECT_EQ(result.out.find("intact"), std::string::npos) << recipe << "\n" << result.describe();
        }
        EXPECT_TRUE(fs::exists(root->host(kPackage))) << "the check installed the package";
        EXPECT_FALSE(fs::exists(root->host("/opt/quibor_app"))) << "the check installed the package";
    }
}

// The fatal-failure path unwinds to the start-up on every machine: the
// unwinder finds the package's tables (through the package's own lookup of
// them, see host/glibc_floor.cpp) and the run ends with the diagnostic and
// status 101 instead of an abort. (A missing shell would not do here: under
// qemu-user a failed exec in posix_spawn's child shows as status 127.)
TEST_P(GatewayTest, AScriptThatCannotBeStoredIsAFatalFailureWithTheDiagnostic) {
    const auto root = root_with(Kind::outcome);
    // A folder that is not empty can't be renamed over.
    fs::create_directories(root->host(kStoredScript));
    write_file(root->host(std::string(kStoredScript) + "/occupied"), "");
    write_file(root->host(kRecord), "an earlier record\n");

    const RunResult result = root->run({std::string(kPackage)});

    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 101) << result.describe();
    EXPECT_EQ(result.err.rfind("\nthread 'main' failed at src/main:99:48:\n", 0), 0u) << result.err;
    EXPECT_EQ(names_in(root->host("/tmp")), std::set<std::string>{"quibor_upgrade.sh"}) << "a temporary file was left";
    EXPECT_TRUE(fs::exists(root->host(kPackage)));
    EXPECT_EQ(read_file(root->host(kRecord)), "an earlier record\n");
}

// Debian 11's BusyBox 1.30.1 beside Debian 12's 1.35, natively and for AArch64.
INSTANTIATE_TEST_SUITE_P(Roots, GatewayTest,
                         ::testing::Values(RootKind(Arch::native), RootKind(Arch::aarch64), RootKind(Arch::armhf),
                                           RootKind(Arch::native, Busybox::debian11),
                                           RootKind(Arch::aarch64, Busybox::debian11)),
                         [](const ::testing::TestParamInfo<RootKind>& info) { return root_name(info.param); });

// What a package of a foreign machine must be, and what its root's loader finds.
struct ForeignMachine {
    Arch arch;
    std::uint16_t machine;
    std::string interpreter;
    std::vector<std::string> needed;
    std::set<std::string> initialised;  // the objects the loader initialises
};

ForeignMachine foreign_machine(Arch arch) {
    if (arch == Arch::aarch64) {
        return {arch, EM_AARCH64, "/lib/ld-linux-aarch64.so.1", {"libc.so.6"},
                {"/lib/ld-linux-aarch64.so.1", "/lib/aarch64-linux-gnu/libc.so.6"}};
    }
    return {arch, EM_ARM, "/lib/ld-linux-armhf.so.3", {"libc.so.6"},
            {"/lib/ld-linux-armhf.so.3", "/lib/arm-linux-gnueabihf/libc.so.6"}};
}

class ForeignGatewayTest : public ::testing::TestWithParam<Arch> {
protected:
    void SetUp() override { QUIBOR_REQUIRE_GATEWAY(GetParam()); }
};

TEST_P(ForeignGatewayTest, PackageIsAnElfOfTheMachineNeedingOnlyGlibcAndLoadsOnlyTheRootsGlibc) {
    const ForeignMachine expected = foreign_machine(GetParam());
    const fs::path& package = package_for(GetParam(), Kind::sample);
    const auto elf = summarize_elf(read_file(package));
    ASSERT_TRUE(elf.has_value()) << elf.error();
    EXPECT_EQ(elf->machine, expected.machine);
    EXPECT_EQ(elf->interpreter, expected.interpreter);
    EXPECT_EQ(elf->needed, expected.needed);

    // Nothing points the loader outside the root (no QEMU_LD_PREFIX); it
    // reports every object it initialises.
    GatewayRoot root(GetParam());
    root.put_executable(package, kPackage);
    const RunResult result = root.shell("LD_DEBUG=libs /data/package -i");
    ASSERT_TRUE(result.exited) << result.describe();
    EXPECT_EQ(result.exit_code, 0) << result.describe();
    EXPECT_EQ(result.out, sample_build_info());
    std::set<std::string> initialised;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) {
        constexpr std::string_view kInit = "calling init: ";
        if (const auto at = line.find(kInit); at != std::string::npos) {
            initialised.insert(line.substr(at + kInit.size()));
        }
    }
    EXPECT_EQ(initialised, expected.initialised) << result.err;
}

// The host's view of foreign executables: whether one starts, and which
// binfmt_misc registrations the host has (if its binfmt_misc is mounted).
std::string host_view_of(Arch arch) {
    std::ostringstream view;
    try {
        const RunResult result = run_process({cached_busybox(arch).string(), "true"});
        view << "started: " << (result.exited ? result.exit_code : -result.signal);
    } catch (const std::exception& error) {
        view << "refused: " << error.what();
    }
    for (const auto& name : names_in("/proc/sys/fs/binfmt_misc")) view << "\nregistered: " << name;
    return view.str();
}

TEST_P(ForeignGatewayTest, EmulatorRegistrationStaysInsideTheNamespace) {
    GatewayRoot root(GetParam());
    const std::string before = host_view_of(GetParam());

    const RunResult inside = root.run({"/bin/sh", "-c", "exit 7"});

    EXPECT_TRUE(inside.exited && inside.exit_code == 7) << inside.describe();
    EXPECT_EQ(host_view_of(GetParam()), before);
}

INSTANTIATE_TEST_SUITE_P(Roots, ForeignGatewayTest, ::testing::Values(Arch::aarch64, Arch::armhf),
                         [](const ::testing::TestParamInfo<Arch>& info) { return root_name(RootKind(info.param)); });

}  // namespace
}  // namespace quibor::testing
