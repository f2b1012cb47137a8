// Signed packages on the gateway, as the README's trust model has it: the
// firmware brings the target's quibor-verify and the release public keys,
// and the device agent runs each package through
// `quibor-verify --key ... --exec PACKAGE`. A package that quibor-pack
// signed with the release key upgrades; an unsigned one, one with a flipped
// byte and one signed by a key the gateway doesn't trust never start, and
// leave the installed tree and the record as they were.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gateway/gateway_root.h"
#include "gateway/tree_listing.h"
#include "support/package_builder.h"
#include "support/signing/keys.h"
#include "support/signing/regions.h"

namespace quibor::testing {
namespace {

const fs::path kSampleDir = fs::path(QUIBOR_SOURCE_DIR) / "sample";
constexpr std::string_view kVerifier = "/usr/lib/quibor/quibor-verify";
constexpr std::string_view kKeys = "/etc/quibor/keys";
constexpr std::string_view kPackage = "/data/package";
constexpr std::string_view kRecord = "/etc/quibor-app-build-info.txt";

fs::path verify_tool(Arch arch) {
    return fs::path(QUIBOR_BUILD_DIR) / "lib" / "quibor" / arch_name(arch) / "quibor-verify";
}

// The release key the gateways trust, and the next one a key rotation moves to.
struct Keys {
    TempDir dir;
    KeyFiles release = write_key_files(dir.path(), "release", 11);
    KeyFiles next = write_key_files(dir.path(), "next", 12);
};
const Keys& keys() {
    static const Keys made;
    return made;
}

enum class Kind { by_release, by_next, unsigned_package, flipped };

// The sample package for `arch`, once per process and kind.
const fs::path& package_for(Arch arch, Kind kind) {
    static TempDir dir;
    static std::map<std::pair<Arch, Kind>, fs::path> built;
    if (auto it = built.find({arch, kind}); it != built.end()) return it->second;
    PackageInputs inputs;
    inputs.target = std::string(arch_name(arch));
    inputs.script = read_file(kSampleDir / "upgrade.sh");
    inputs.tree = kSampleDir / "tree";
    inputs.build_info = read_file(kSampleDir / "build-info.txt");
    const std::string name = std::string(arch_name(arch)) + "-" + std::to_string(static_cast<int>(kind));
    fs::path package;
    switch (kind) {
        case Kind::by_release:
        case Kind::by_next:
            inputs.extra_args = {"--sign-key",
                                 (kind == Kind::by_release ? keys().release : keys().next).private_pem.string()};
            package = build_package(dir.path(), inputs, name);
            break;
        case Kind::unsigned_package:
            package = build_package(dir.path(), inputs, name);
            break;
        case Kind::flipped: {
            const std::string bytes = read_file(package_for(arch, Kind::by_release));
            package = dir / name;
            write_file(package, flipped(bytes, bytes.size() / 2), fs::perms(0755));
            break;
        }
    }
    return built.emplace(std::pair{arch, kind}, package).first->second;
}

struct VerifiedRun {
    std::string name;
    Kind kind;
    std::vector<std::string> keys;  // "release", "next"
    std::string refusal;            // empty: it upgrades; else quibor-verify's reason after "PACKAGE: "
};

class VerifyGatewayTest : public ::testing::TestWithParam<Arch> {
protected:
    void SetUp() override {
        QUIBOR_REQUIRE_GATEWAY(GetParam());
        if (!fs::exists(verify_tool(GetParam()))) {
            const std::string missing =
                "no " + verify_tool(GetParam()).string() + " (no libsodium.a of the target when it was configured)";
            if (gateway_required()) FAIL() << "QUIBOR_REQUIRE_GATEWAY is set, but " << missing;
            GTEST_SKIP() << missing;
        }
    }
};

TEST_P(VerifyGatewayTest, OnlyAPackageSignedByATrustedKeyRunsAndUpgrades) {
    const Arch arch = GetParam();
    const std::vector<VerifiedRun> runs = {
        {"signed by the release key", Kind::by_release, {"release"}, ""},
        {"unsigned", Kind::unsigned_package, {"release"}, "unsigned"},
        {"one byte flipped", Kind::flipped, {"release"}, "invalid signature (key " + keys().release.id + ")"},
        {"signed by a key not yet trusted", Kind::by_next, {"release"}, "signed by unknown key " + keys().next.id},
        {"signed by the next key while both are trusted", Kind::by_next, {"release", "next"}, ""},
    };
    const auto sample_tree = listing(kSampleDir / "tree", true);
    for (const VerifiedRun& run : runs) {
        SCOPED_TRACE(run.name);
        GatewayRoot root(arch);
        root.put_executable(verify_tool(arch), kVerifier);
        fs::create_directories(root.host(kKeys));
        std::string command = std::string(kVerifier);
        for (const std::string& key : run.keys) {
            const KeyFiles& files = key == "release" ? keys().release : keys().next;
            fs::copy_file(files.public_pem, root.host(std::string(kKeys) + "/" + key + ".pub"));
            command += " --key " + std::string(kKeys) + "/" + key + ".pub";
        }
        command += " --exec " + std::string(kPackage);
        root.put_executable(package_for(arch, run.kind), kPackage);
        // --exec runs only what nobody else can replace, whatever umask made the root.
        for (std::string_view folder : {"/", "/data"}) fs::permissions(root.host(folder), fs::perms(0755));
        // What an earlier upgrade left.
        fs::create_directories(root.host("/opt/quibor_app"));
        write_file(root.host("/opt/quibor_app/previous"), "1\n");
        const auto previous_tree = listing(root.host("/opt/quibor_app"));
        write_file(root.host(kRecord), "an earlier record\n");

        RunOptions options;
        options.env = base_environment();
        // Under qemu-user, a program started through /proc/self/fd/N (as
        // --exec starts the package) can't read its path from
        // /proc/self/exe, which a gateway's kernel gives it; the package then
        // keeps the FWQBX_ELFILE it inherits, so the script still finds it.
        if (arch != Arch::native) options.env["FWQBX_ELFILE"] = std::string(kPackage);
        const RunResult result = root.shell(command, options);

        ASSERT_TRUE(result.exited) << result.describe();
        if (run.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.describe();
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(read_file(root.host(kRecord)), read_file(kSampleDir / "build-info.txt"));
            // The tree as packed, and the records the sample script adds to it.
            auto installed = listing(root.host("/opt/quibor_app"));
            EXPECT_EQ(read_file(root.host("/opt/quibor_app/opkg/info/quibor-build-info.txt")),
                      read_file(kSampleDir / "build-info.txt"));
            installed.erase("opkg/info/quibor-build-info.txt");
            installed.erase("opkg/info/quibor-conffiles.sha256");
            EXPECT_EQ(installed, sample_tree);
            // The package removes itself where it can tell its own path.
            if (arch == Arch::native) EXPECT_FALSE(fs::exists(root.host(kPackage)));
        } else {
            EXPECT_EQ(result.exit_code, 1) << result.describe();
            EXPECT_EQ(result.err, "quibor-verify: " + std::string(kPackage) + ": " + run.refusal + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(listing(root.host("/opt/quibor_app")), previous_tree) << "the installed tree changed";
            EXPECT_EQ(names_in(root.host("/opt")), std::set<std::string>{"quibor_app"});
            EXPECT_EQ(read_file(root.host(kRecord)), "an earlier record\n");
            EXPECT_TRUE(fs::exists(root.host(kPackage)));
            EXPECT_FALSE(fs::exists(root.host("/tmp/quibor_upgrade.sh"))) << "the package started";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roots, VerifyGatewayTest, ::testing::Values(Arch::native, Arch::aarch64, Arch::armhf),
                         [](const ::testing::TestParamInfo<Arch>& info) { return root_name(RootKind(info.param)); });

}  // namespace
}  // namespace quibor::testing
