// Packages run end to end in emulated gateway roots: BusyBox as /bin/sh and the
// tools, only glibc as libraries, and for AArch64 the package and BusyBox run
// under qemu-user. Each run gets a fresh root; packages are built once.
#include <elf.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "gateway/elf_file.h"
#include "gateway/gateway_root.h"
#include "support/package_builder.h"

namespace quibor::testing {
namespace {

const fs::path kSampleDir = fs::path(QUIBOR_SOURCE_DIR) / "package" / "sample";
constexpr std::string_view kPackage = "/data/package";
constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";
constexpr std::string_view kStoredScript = "/tmp/quibor_upgrade.sh";

std::string sample_build_info() { return read_file(kSampleDir / "build-info.txt"); }

enum class Kind {
    sample,               // the sample upgrade script and tree
    sample_wrong_digest,  // the same, with a digest that doesn't match the payload
    outcome,              // a script that ends as /data/outcome says
    dumper,               // a script that dumps its own payload; a larger payload
    segmented,            // the sample script, a tree of several mebibytes, its payload in segments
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

// Each package once per process and architecture; runs get copies.
const fs::path& package_for(Arch arch, Kind kind) {
    static TempDir dir;
    static std::map<std::pair<Arch, Kind>, fs::path> built;
    if (auto it = built.find({arch, kind}); it != built.end()) return it->second;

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
        case Kind::outcome:
            inputs.script = std::string(kOutcomeScript);
            name += "outcome";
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
    }
    return built.emplace(std::pair{arch, kind}, build_package(dir.path(), inputs, name)).first->second;
}

// Every entry below `top` with its type, permissions and content (as a hash),
// for comparing installed trees with their sources.
std::map<std::string, std::string> listing(const fs::path& top) {
    std::map<std::string, std::string> entries;
    if (!fs::is_directory(top)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const fs::file_status status = entry.symlink_status();
        std::ostringstream text;
        const auto perms = static_cast<unsigned>(status.permissions()) & 07777u;
        if (fs::is_symlink(status)) {
            text << "link -> " << fs::read_symlink(entry.path()).string();
        } else if (fs::is_directory(status)) {
            text << "dir " << std::oct << perms;
        } else if (fs::is_regular_file(status)) {
            const std::string content = read_file(entry.path());
            text << "file " << std::oct << perms << std::dec << " " << content.size() << " bytes, hash "
                 << std::hash<std::string>{}(content);
        } else {
            text << "other";
        }
        entries[entry.path().lexically_relative(top).string()] = text.str();
    }
    return entries;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::string failure_message(int status) {
    return "Error, upgrade script has terminated with " + std::to_string(status) + "!\n";
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

class GatewayTest : public ::testing::TestWithParam<Arch> {
protected:
    void SetUp() override { QUIBOR_REQUIRE_GATEWAY(GetParam()); }

    // A fresh root holding a copy of the package at /data/package.
    std::unique_ptr<GatewayRoot> root_with(Kind kind) const {
        auto root = std::make_unique<GatewayRoot>(GetParam());
        root->put_executable(package_for(GetParam(), kind), kPackage);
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
        {"check only (-n)", Kind::sample, {"-n"}, {}, 0, ""},
        {"payload that doesn't match the digest", Kind::sample_wrong_digest, {}, {}, 1, ""},
    };
    const auto sample_tree = listing(kSampleDir / "tree");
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
            EXPECT_EQ(names_in(root->host(run.installed_at).parent_path()), std::set<std::string>{"quibor_app"})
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
    const std::string payload = payload_of(package_for(GetParam(), Kind::dumper));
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
    static TempDir dir;
    EXPECT_EQ(listing(root->host("/opt/quibor_app")), listing(segmentable_tree(dir.path())));
    EXPECT_FALSE(fs::exists(root->host(kPackage)));
}

INSTANTIATE_TEST_SUITE_P(Roots, GatewayTest, ::testing::Values(Arch::native, Arch::aarch64),
                         [](const ::testing::TestParamInfo<Arch>& info) {
                             return info.param == Arch::native ? std::string("Native") : std::string("AArch64");
                         });

TEST(GatewayAArch64Test, PackageIsAnAArch64ElfNeedingOnlyLibcAndLoadsOnlyTheRootsGlibc) {
    QUIBOR_REQUIRE_GATEWAY(Arch::aarch64);
    const fs::path& package = package_for(Arch::aarch64, Kind::sample);
    const auto elf = summarize_elf(read_file(package));
    ASSERT_TRUE(elf.has_value()) << elf.error();
    EXPECT_EQ(elf->machine, EM_AARCH64);
    EXPECT_EQ(elf->interpreter, "/lib/ld-linux-aarch64.so.1");
    EXPECT_EQ(elf->needed, std::vector<std::string>{"libc.so.6"});

    // Nothing points the loader outside the root (no QEMU_LD_PREFIX); it
    // reports every object it initialises.
    GatewayRoot root(Arch::aarch64);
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
    const std::set<std::string> glibc = {"/lib/ld-linux-aarch64.so.1", "/lib/aarch64-linux-gnu/libc.so.6"};
    EXPECT_EQ(initialised, glibc) << result.err;
}

// The host's view of AArch64 executables: whether one starts, and which
// binfmt_misc registrations the host has (if its binfmt_misc is mounted).
std::string host_view_of_aarch64() {
    std::ostringstream view;
    try {
        const RunResult result = run_process({cached_aarch64_busybox().string(), "true"});
        view << "started: " << (result.exited ? result.exit_code : -result.signal);
    } catch (const std::exception& error) {
        view << "refused: " << error.what();
    }
    for (const auto& name : names_in("/proc/sys/fs/binfmt_misc")) view << "\nregistered: " << name;
    return view.str();
}

TEST(GatewayAArch64Test, EmulatorRegistrationStaysInsideTheNamespace) {
    QUIBOR_REQUIRE_GATEWAY(Arch::aarch64);
    GatewayRoot root(Arch::aarch64);
    const std::string before = host_view_of_aarch64();

    const RunResult inside = root.run({"/bin/sh", "-c", "exit 7"});

    EXPECT_TRUE(inside.exited && inside.exit_code == 7) << inside.describe();
    EXPECT_EQ(host_view_of_aarch64(), before);
}

}  // namespace
}  // namespace quibor::testing
