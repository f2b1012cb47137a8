// quibor-inspect --key on packages signed by quibor-pack: a byte flipped
// anywhere is refused, only a given key validates, and without a valid
// signature the report says that its findings rest on the package's own
// index; with --key, the outputs of the item modes come only from a package
// the key validates.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "builder/pack_helpers.h"
#include "format/signature.h"
#include "support/package_builder.h"
#include "support/signing/keys.h"
#include "support/signing/regions.h"

namespace quibor::testing {
namespace {

// Both lines end in a newline and are matched directly after the signature line, so the tests fix
// the order of the two report lines as well as their wording.
constexpr std::string_view kAuthenticated =
    "items:          found through the package's own item table, which the valid signature authenticates\n";
constexpr std::string_view kNotAuthenticated =
    "items:          found through the package's own item table, which only a valid signature authenticates\n";

// Runs the built inspector with the environment from base_environment(), and hands back exit code,
// stdout and stderr for the tests to check separately.
RunResult inspect(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIBOR_BUILD_DIR "/bin/quibor-inspect"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.env = base_environment()});
}

// A package signed by quibor-pack, the same unsigned and signed by another
// key, made once for the suite.
class SignedPackage : public ::testing::Test {
protected:
    // The key files come first because signing needs their private halves. All packages share one
    // set of inputs and differ only in extra_args, which is replaced each time and not added to;
    // the flip test relies on this when it asserts that the signed file begins with the unsigned
    // one.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        signer_ = new KeyFiles(write_key_files(dir_->path(), "signer", 3));
        other_ = new KeyFiles(write_key_files(dir_->path(), "other", 4));
        PackageInputs inputs;
        inputs.script = "#!/bin/sh\necho signed\n";
        build_package(dir_->path(), inputs, "unsigned");
        inputs.extra_args = {"--sign-key", signer_->private_pem.string()};
        build_package(dir_->path(), inputs, "signed");
        inputs.extra_args = {"--sign-key", other_->private_pem.string()};
        build_package(dir_->path(), inputs, "signed-by-other");
        // A trailer naming the signer's key over the other key's signature.
        std::string forged = read_file(*dir_ / "signed-by-other");
        const std::string genuine = read_file(*dir_ / "signed");
        // The key id is the 8 bytes that start 80 before the end of a signed file. Offsets are
        // counted from each file's own end, so the copy lands right even if the two packages
        // differ in length.
        forged.replace(forged.size() - 80, 8, genuine.substr(genuine.size() - 80, 8));
        write_file(*dir_ / "forged", forged);
        // 72 before the end is just past the key id, where the signed length begins. A flip there
        // makes the length disagree with the file's size, which is the message the
        // NoKeyDamagedTrailer case expects.
        write_file(*dir_ / "damaged-trailer", flipped(genuine, genuine.size() - 72));
    }
    static void TearDownTestSuite() {
        delete other_;
        delete signer_;
        delete dir_;
    }
    static std::string path(const std::string& name) { return (*dir_ / name).string(); }

    // Static because googletest makes a new fixture object for each test. The Keys suite inherits
    // these pointers and runs the set-up and tear-down again for itself, so they are filled anew
    // for each suite.
    static TempDir* dir_;
    static KeyFiles* signer_;
    static KeyFiles* other_;
};
TempDir* SignedPackage::dir_;
KeyFiles* SignedPackage::signer_;
KeyFiles* SignedPackage::other_;

TEST_F(SignedPackage, IsRefusedWithAnyByteFlippedInAnyRegion) {
    const std::string signed_bytes = read_file(*dir_ / "signed");
    const std::string unsigned_bytes = read_file(*dir_ / "unsigned");
    // The regions below are computed from the unsigned bytes, and their offsets are then used in
    // the signed file. That only works while signing appends and leaves the earlier bytes as they
    // were.
    ASSERT_TRUE(signed_bytes.starts_with(unsigned_bytes));
    const RunResult intact = inspect({"--key", signer_->public_pem.string(), path("signed")});
    ASSERT_EQ(intact.exit_code, 0) << intact.describe();
    EXPECT_NE(intact.out.find("signature:      valid (key " + signer_->id + ")\n" + std::string(kAuthenticated)),
              std::string::npos)
        << intact.out;

    // Maps the kind of region hit to the verdict expected on stderr. A flip in the contents and
    // one in the signature give the same verdict, since either way the two no longer match;
    // without the magic the file counts as having no signature at all.
    auto said = [&](Broken broken) -> std::string {
        switch (broken) {
            case Broken::signed_bytes:
            case Broken::signature: return "invalid (key " + signer_->id + ")";
            case Broken::magic: return "unsigned";
            case Broken::version: return "damaged (a signature format version other than 1)";
            // The text stops before the id because the report names the flipped id, not the
            // signer's. The search below is for a substring, so the open end still matches.
            case Broken::key_id: return "not by a given key (key ";
            case Broken::length: return "damaged (the signed length disagrees with the file's size)";
        }
        return "?";
    };
    const std::string damaged = path("damaged");
    // Each round starts from the intact bytes and overwrites the same file, so exactly one region
    // is damaged at a time.
    for (const FlipRegion& region : signed_package_regions(unsigned_bytes)) {
        SCOPED_TRACE(region.name + " at " + std::to_string(region.offset));
        write_file(damaged, flipped(signed_bytes, region.offset));
        const RunResult run = inspect({"--key", signer_->public_pem.string(), damaged});
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_NE(run.err.find("quibor-inspect: " + damaged + ": signature: " + said(region.broken)), std::string::npos)
            << run.err;
    }
}

struct KeysCase {
    std::string name;
    std::vector<std::string> keys;  // files in the suite's folder
    std::string package;
    int status;
    std::string signature;  // the report's line, SIGNER and OTHER for the ids
    std::string state;      // as --json has it
};

// googletest finds this by overload and prints the case's name; without it a failure would show
// the struct as raw bytes.
void PrintTo(const KeysCase& c, std::ostream* out) { *out << c.name; }

class Keys : public SignedPackage, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(Keys, OnlyAGivenKeyValidatesAndTheReportSaysWhatItRestsOn) {
    const KeysCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& key : c.keys) args.insert(args.end(), {"--key", path(key)});
    args.push_back(path(c.package));
    std::string line = c.signature;
    // Stays empty when the expected line names no key, and the JSON check below then expects null
    // for key_id.
    std::string id;
    // Swaps the placeholder for the real id and, in the same call, keeps that id for the JSON
    // check: "valid (key SIGNER)" becomes "valid (key " plus signer_->id plus ")", and id holds
    // signer_->id. A line holds at most one placeholder.
    for (auto [from, to] : {std::pair{"SIGNER", signer_->id}, std::pair{"OTHER", other_->id}})
        if (auto at = line.find(from); at != std::string::npos) line.replace(at, std::strlen(from), id = to);

    const RunResult text = inspect(args);
    EXPECT_EQ(text.exit_code, c.status) << text.describe();
    EXPECT_NE(text.out.find("signature:      " + line + "\n" +
                            std::string(c.state == "valid" ? kAuthenticated : kNotAuthenticated)),
              std::string::npos)
        << text.out;
    const std::string problem = "quibor-inspect: " + path(c.package) + ": signature: " + line + "\n";
    // Compared whole, not searched: a run that succeeds must leave stderr empty, and a failing one
    // must write this single line and nothing more.
    EXPECT_EQ(text.err, c.status == 0 ? "" : problem);

    // The same arguments are run again with --json, so both forms of the report must agree on exit
    // status and verdict.
    args.insert(args.begin(), "--json");
    const RunResult json = inspect(args);
    EXPECT_EQ(json.exit_code, c.status) << json.describe();
    const std::string object = "\"signature\": {\"state\": \"" + c.state + "\", \"key_id\": " +
                               (id.empty() ? std::string("null") : "\"" + id + "\"") + "}";
    EXPECT_NE(json.out.find(object), std::string::npos) << json.out;
}

// ForgedKeyId shows that the id in the trailer picks the key: other.pub would fit the signature
// and is given, yet the verdict is invalid, as the id names the signer. Without --key, a signed or
// unsigned package exits 0, but a damaged trailer still exits 1. The last argument turns each name
// into part of the test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    ::testing::Values(
        KeysCase{"Signer", {"signer.pub"}, "signed", 0, "valid (key SIGNER)", "valid"},
        KeysCase{"SignerAsRawKey", {"signer.raw"}, "signed", 0, "valid (key SIGNER)", "valid"},
        KeysCase{"RotationEitherOrder", {"other.pub", "signer.pub"}, "signed", 0, "valid (key SIGNER)", "valid"},
        KeysCase{"OtherKeyOnly", {"other.pub"}, "signed", 1, "not by a given key (key SIGNER)", "other_key"},
        KeysCase{"SignedByOther", {"signer.pub"}, "signed-by-other", 1, "not by a given key (key OTHER)", "other_key"},
        KeysCase{"ForgedKeyId", {"signer.pub", "other.pub"}, "forged", 1, "invalid (key SIGNER)", "invalid"},
        KeysCase{"Unsigned", {"signer.pub", "other.pub"}, "unsigned", 1, "unsigned", "unsigned"},
        KeysCase{"NoKeySigned", {}, "signed", 0, "present (key SIGNER), not checked", "present"},
        KeysCase{"NoKeyUnsigned", {}, "unsigned", 0, "unsigned", "unsigned"},
        KeysCase{"NoKeyDamagedTrailer", {}, "damaged-trailer", 1,
                 "damaged (the signed length disagrees with the file's size)", "damaged"}),
    [](const ::testing::TestParamInfo<KeysCase>& info) { return info.param.name; });

// With --key, --script, --payload and --list write only what the key
// validates; without it they don't look at the signature.
TEST_F(SignedPackage, ItemModesWriteOnlyWhatTheKeyValidates) {
    const std::string key = signer_->public_pem.string();
    const RunResult script = inspect({"--key", key, "--script", path("signed")});
    EXPECT_EQ(script.exit_code, 0) << script.describe();
    EXPECT_EQ(script.out, "#!/bin/sh\necho signed\n");
    // The unsigned twin supplies the expected payload, which holds because signing leaves the
    // package's own bytes unchanged.
    EXPECT_EQ(inspect({"--key", key, "--payload", path("signed")}).out, payload_of(*dir_ / "unsigned"));
    for (const char* mode : {"--script", "--payload", "--list"}) {
        SCOPED_TRACE(mode);
        for (const char* package : {"unsigned", "signed-by-other"}) {
            const RunResult refused = inspect({"--key", key, mode, path(package)});
            EXPECT_EQ(refused.exit_code, 1) << refused.describe();
            // Stdout must be empty, not cut short: the verdict has to be reached before the first
            // byte of an item is written.
            EXPECT_EQ(refused.out, "");
            EXPECT_TRUE(refused.err.starts_with("quibor-inspect: " + path(package) + ": signature: ")) << refused.err;
            EXPECT_NE(refused.err.find("; nothing was written\n"), std::string::npos) << refused.err;
        }
        EXPECT_EQ(inspect({mode, path("unsigned")}).exit_code, 0);
    }
}

// A signed file beyond the size the inspector reads into memory to check it
// is reported as not checked, without being read: the address space it gets
// is a fraction of the file.
TEST_F(SignedPackage, ALargerFileIsNotCheckedAndNotRead) {
    // Tries the limit in a throwaway shell first, so that a system which refuses it skips the test
    // and doesn't fail it.
    if (run_process({"sh", "-c", "ulimit -v 1048576"}).exit_code != 0) GTEST_SKIP() << "sh cannot set ulimit -v here";
    const fs::path large = *dir_ / "large";
    write_file(large, read_file(*dir_ / "unsigned"));
    // 2^30 + 1 bytes, one more than the 1024 MiB named in the expected message.
    const std::uint64_t unsigned_size = (std::uint64_t{1} << 30) + 1;
    fs::resize_file(large, unsigned_size);  // a hole up to just past the limit
    format::Trailer trailer;
    // Turns the hex id back into bytes, two digits for each: byte 0 comes from characters 0 and 1,
    // byte 1 from characters 2 and 3.
    for (std::size_t i = 0; i < trailer.key_id.size(); ++i)
        trailer.key_id[i] = static_cast<unsigned char>(std::stoi(signer_->id.substr(2 * i, 2), nullptr, 16));
    // Has to equal the file's size before the trailer is appended, or the verdict would be a
    // damaged trailer and not an unchecked one. No real signature is made, as the check should
    // never get that far.
    trailer.unsigned_size = unsigned_size;
    const format::TrailerBytes bytes = format::encode_trailer(trailer);
    {
        // The inner scope closes the stream, so the trailer is on disk before the inspector opens
        // the file.
        std::ofstream out(large, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // ulimit -v counts KiB, so 262144 is 256 MiB, about a quarter of the file. The second "sh"
    // becomes $0, which leaves "$@" as exactly the inspector's command line, and exec runs it
    // under the limit.
    const RunResult run = run_process({"sh", "-c", "ulimit -v 262144 && exec \"$@\"", "sh",
                                       QUIBOR_BUILD_DIR "/bin/quibor-inspect", "--no-tar", "--key",
                                       signer_->public_pem.string(), large.string()},
                                      {.env = base_environment()});
    fs::remove(large);
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_NE(run.err.find(": signature: not checked (key " + signer_->id +
                           "): the file is larger than 1024 MiB, the most quibor-inspect checks\n"),
              std::string::npos)
        << run.err;
}

// Unusable key arguments exit with 2 and leave stdout empty, apart from the 1 that a failed
// signature check gives.
TEST_F(SignedPackage, KeyFilesThatAreNoPublicKeyAreUsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--key"}, "--key needs a value"},
        {{"--key", path("missing.pub"), path("signed")}, "key file " + path("missing.pub") + ": No such file or directory"},
        {{"--key", signer_->private_pem.string(), path("signed")},
         "key file " + signer_->private_pem.string() + ": a PEM file of something other than a PUBLIC KEY"},
        {{"--key=" + path("signed"), path("signed")}, "key file " + path("signed") + ": neither a PEM PUBLIC KEY"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        const RunResult run = inspect(args);
        EXPECT_EQ(run.exit_code, 2) << run.describe();
        EXPECT_EQ(run.out, "");
        // Only the beginning is compared, so a message in the table may stop early, as the last
        // one does.
        EXPECT_TRUE(run.err.starts_with("quibor-inspect: " + message)) << run.err;
    }
}

}  // namespace
}  // namespace quibor::testing
