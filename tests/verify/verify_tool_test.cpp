// quibor-verify on packages signed here: every byte of a signed package
// counts, only the given keys are trusted, and the format is the one the
// openssl command line makes and checks on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "support/package_builder.h"
#include "support/signing/regions.h"
#include "verify/signing.h"

namespace quibor::testing {
namespace {

// Runs the build host's own tool. Each argument stays a separate argv entry, so names holding
// control characters reach the tool unchanged.
RunResult verify(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {verify_tool().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {.env = base_environment()});
}

// One signed package and its keys, made once for the suite.
class SignedPackage : public ::testing::Test {
protected:
    // The fixtures derived from this class inherit it, and googletest calls it once for each test
    // suite, so every suite gets its own folder, keys and packages. Tests may add files to the
    // folder but must leave these alone, as later tests of the suite read them.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path package = build_package(dir_->path(), {});
        unsigned_ = new std::string(read_file(package));
        signer_ = new KeyPair(key_pair(1));
        other_ = new KeyPair(key_pair(2));
        signed_ = new std::string(signed_file(*unsigned_, *signer_));
        write_public_pem(*dir_ / "signer.pem", *signer_);
        write_raw_key(*dir_ / "signer.raw", *signer_);
        write_public_pem(*dir_ / "other.pem", *other_);
        write_file(*dir_ / "signed", *signed_, fs::perms(0755));
        write_file(*dir_ / "unsigned", *unsigned_, fs::perms(0755));
        write_file(*dir_ / "signed-by-other", signed_file(*unsigned_, *other_), fs::perms(0755));
        // The target is relative, so it resolves within the link's own folder and names the valid
        // signed package. A refusal is then due to the link and not to what it points at.
        fs::create_symlink("signed", *dir_ / "link");
        // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the
        // test that passes it to the tool.
        if (::mkfifo((*dir_ / "fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    }
    // The pointers keep their old values afterwards; the next suite's SetUpTestSuite assigns new
    // ones before its tests read them.
    static void TearDownTestSuite() {
        delete signed_;
        delete other_;
        delete signer_;
        delete unsigned_;
        delete dir_;
    }
    static std::string path(const std::string& name) { return (*dir_ / name).string(); }

    static TempDir* dir_;
    static std::string* unsigned_;
    static std::string* signed_;
    static KeyPair* signer_;
    static KeyPair* other_;
};
TempDir* SignedPackage::dir_;
std::string* SignedPackage::unsigned_;
std::string* SignedPackage::signed_;
KeyPair* SignedPackage::signer_;
KeyPair* SignedPackage::other_;

TEST_F(SignedPackage, IsValidForItsKeyInEitherForm) {
    // Both files hold the same public key, so the output must name the same key id for either
    // form.
    for (const char* key : {"signer.pem", "signer.raw"}) {
        const auto run = verify({"--key", path(key), path("signed")});
        EXPECT_EQ(run.exit_code, 0) << run.describe();
        EXPECT_EQ(run.out, path("signed") + ": signature valid (key " + signer_->id + ")\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(SignedPackage, IsRefusedWithAnyByteFlippedInAnyRegion) {
    const std::string invalid = "invalid signature (key " + signer_->id + ")";
    // Gives the start of the message expected for each damaged part. For the key id it stops
    // before the id itself, because the tool prints the damaged one. The switch has no default, so
    // a compiler can warn when an enumerator is left out.
    auto reason = [&](Broken broken) -> std::string {
        switch (broken) {
            case Broken::signed_bytes:
            case Broken::signature: return invalid;
            case Broken::magic: return "unsigned";
            case Broken::version: return "damaged signature (a signature format version other than 1)";
            case Broken::key_id: return "signed by unknown key ";
            case Broken::length: return "damaged signature (the signed length disagrees with the file's size)";
        }
        return "?";
    };
    const fs::path damaged = *dir_ / "damaged";
    // The regions are worked out from the unsigned package, but their offsets count into the
    // signed one, which starts with the same bytes.
    for (const FlipRegion& region : signed_package_regions(*unsigned_)) {
        SCOPED_TRACE(region.name + " at " + std::to_string(region.offset));
        // Keeps flipped() from being given an offset past the end.
        ASSERT_LT(region.offset, signed_->size());
        write_file(damaged, flipped(*signed_, region.offset));
        const auto run = verify({"--key", path("signer.pem"), damaged.string()});
        EXPECT_EQ(run.exit_code, 1) << run.describe();
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("quibor-verify: " + damaged.string() + ": " + reason(region.broken))) << run.err;
    }
}

struct KeysCase {
    std::string name;
    std::vector<std::string> keys;
    std::string package;
    int status;
    std::string said;  // the line on standard output (0) or error (1), after "PATH: "
};

void PrintTo(const KeysCase& c, std::ostream* out) { *out << c.name; }

// SignedPackage already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TrustedKeys : public SignedPackage, public ::testing::WithParamInterface<KeysCase> {};

TEST_P(TrustedKeys, AcceptOnlyAPackageSignedByOneOfThem) {
    const KeysCase& c = GetParam();
    std::vector<std::string> args;
    // Keys are passed in the order of the case, which is what the two rotation cases vary.
    for (const std::string& key : c.keys) args.insert(args.end(), {"--key", path(key)});
    args.push_back(path(c.package));
    const auto run = verify(args);
    std::string said = c.said;
    // The key ids are known only at run time, so the table writes SIGNER and OTHER for them. The
    // search is case-sensitive, so the "signed" in a message is left alone, and only the first
    // occurrence of each word is replaced.
    for (auto [from, to] : {std::pair{"SIGNER", signer_->id}, std::pair{"OTHER", other_->id}})
        if (auto at = said.find(from); at != std::string::npos) said.replace(at, std::strlen(from), to);
    EXPECT_EQ(run.exit_code, c.status) << run.describe();
    const std::string line = path(c.package) + ": " + said + "\n";
    // A valid signature is reported on standard output without the program's name, a refusal on
    // standard error with it.
    EXPECT_EQ(c.status == 0 ? run.out : run.err, c.status == 0 ? line : "quibor-verify: " + line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedKeys,
    ::testing::Values(
        KeysCase{"Signer", {"signer.pem"}, "signed", 0, "signature valid (key SIGNER)"},
        KeysCase{"OtherKeyOnly", {"other.pem"}, "signed", 1, "signed by unknown key SIGNER"},
        KeysCase{"RotationNewKeyFirst", {"other.pem", "signer.pem"}, "signed", 0, "signature valid (key SIGNER)"},
        KeysCase{"RotationOldKeyFirst", {"signer.raw", "other.pem"}, "signed", 0, "signature valid (key SIGNER)"},
        KeysCase{"SignedByOther", {"signer.pem"}, "signed-by-other", 1, "signed by unknown key OTHER"},
        KeysCase{"Unsigned", {"signer.pem", "other.pem"}, "unsigned", 1, "unsigned"}),
    [](const ::testing::TestParamInfo<KeysCase>& info) { return info.param.name; });

// A trailer naming a trusted key's id over a signature by another key.
TEST_F(SignedPackage, RefusesASignatureByAnotherKeyUnderTheTrustedKeysId) {
    std::string forged = signed_file(*unsigned_, *other_);
    // The trailer begins where the unsigned package ends. Its first 8 bytes are magic and version,
    // the next 8 the key id, hence the offset of 8.
    const std::string genuine = signed_->substr(unsigned_->size() + 8, 8);
    forged.replace(unsigned_->size() + 8, 8, genuine);
    write_file(*dir_ / "forged", forged);
    // The key that really made the signature is trusted here too. The tool must still judge the
    // package by the id in the trailer and report that key, not accept it because another given
    // key exists.
    const auto run = verify({"--key", path("signer.pem"), "--key", path("other.pem"), path("forged")});
    EXPECT_EQ(run.exit_code, 1) << run.describe();
    EXPECT_EQ(run.err, "quibor-verify: " + path("forged") + ": invalid signature (key " + signer_->id + ")\n");
}

struct UsageCase {
    std::string name;
    std::vector<std::string> args;  // DIR stands for the suite's folder
    int status;
    std::string error;  // the start of standard error, after "quibor-verify: "
};

void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class Usage : public SignedPackage, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, IsRefusedWithTheReason) {
    const UsageCase& c = GetParam();
    std::vector<std::string> args;
    // Each argument is copied because the table is const. Only the first DIR in an argument is
    // replaced.
    for (std::string arg : c.args) {
        if (auto at = arg.find("DIR"); at != std::string::npos) arg.replace(at, 3, dir_->path().string());
        args.push_back(arg);
    }
    std::string error = c.error;
    if (auto at = error.find("DIR"); at != std::string::npos) error.replace(at, 3, dir_->path().string());
    const auto run = verify(args);
    EXPECT_EQ(run.exit_code, c.status) << run.describe();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("quibor-verify: " + error)) << run.err;
    // The first newline must be the last character. For empty output npos equals size() - 1 and
    // this would hold, but the check of the start above fails then.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
}

// Status 2 stands for a wrong command line or an unusable key file, status 1 for a package that is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(
        UsageCase{"NoArguments", {}, 2, "missing the PACKAGE"},
        UsageCase{"NoKey", {"DIR/signed"}, 2, "no trusted key"},
        UsageCase{"KeyWithoutFile", {"--key"}, 2, "--key needs a FILE"},
        UsageCase{"UnknownOption", {"--key", "DIR/signer.pem", "--keys", "DIR/signed"}, 2, "unknown option --keys"},
        UsageCase{"TwoPackages", {"--key", "DIR/signer.pem", "DIR/signed", "DIR/signed"}, 2, "give exactly one"},
        UsageCase{"MissingKeyFile", {"--key", "DIR/none\x1b[31m", "DIR/signed"}, 2,
                  "key file DIR/none\\x1b[31m: No such file or directory"},
        UsageCase{"KeyFileIsAFolder", {"--key=DIR", "DIR/signed"}, 2, "key file DIR: Is a directory"},
        UsageCase{"KeyFileIsAPackage", {"--key", "DIR/signed", "DIR/signed"}, 2,
                  "key file DIR/signed: neither a PEM PUBLIC KEY"},
        UsageCase{"MissingPackage", {"--key", "DIR/signer.pem", "DIR/none\n"}, 1,
                  "DIR/none\\x0a: No such file or directory"},
        UsageCase{"PackageIsAFolder", {"--key", "DIR/signer.pem", "DIR"}, 1, "DIR: not a regular file"},
        UsageCase{"PackageIsALink", {"--key", "DIR/signer.pem", "DIR/link"}, 1, "DIR/link: a symbolic link"},
        UsageCase{"PackageIsAFifo", {"--key", "DIR/signer.pem", "DIR/fifo"}, 1, "DIR/fifo: not a regular file"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// The whole trailer made by the test and signed by openssl, which implements
// Ed25519 on its own.
class OpensslInterop : public SignedPackage {
protected:
    // Skipping in SetUp keeps the test body from running at all.
    void SetUp() override {
        if (!have("openssl")) GTEST_SKIP() << "no openssl command";
    }
    static bool have(const std::string& program) {
        return run_process({"sh", "-c", "command -v " + program}, {.env = base_environment()}).exit_code == 0;
    }
    static RunResult openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, {.env = base_environment()});
    }
    // The first 8 bytes of SHA-256 of the raw key inside a PEM public key, by openssl.
    static std::string key_id_by_openssl(const fs::path& pem, const fs::path& work) {
        // The checks in this function are EXPECT and not ASSERT, because ASSERT returns without a
        // value and so works only in void functions.
        const auto der = openssl({"pkey", "-pubin", "-in", pem.string(), "-outform", "DER", "-out", (work / "key.der").string()});
        EXPECT_EQ(der.exit_code, 0) << der.describe();
        // The DER form of an Ed25519 public key is 44 bytes: a fixed header of 12, then the 32
        // bytes of the raw key.
        write_file(work / "key.raw", read_file(work / "key.der").substr(12));
        const auto digest = openssl({"dgst", "-sha256", "-binary", "-out", (work / "key.sha256").string(), (work / "key.raw").string()});
        EXPECT_EQ(digest.exit_code, 0) << digest.describe();
        return read_file(work / "key.sha256").substr(0, 8);
    }
};

std::string hex(std::string_view bytes) {
    std::string text;
    // The bytes are read as unsigned char because a negative char would index before the digits.
    // For example, 0xa5 gives index 10 and then 5, so "a5".
    for (unsigned char b : bytes) {
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 15];
    }
    return text;
}

TEST_F(OpensslInterop, PackageSignedByOpensslVerifies) {
    TempDir work;
    const auto made = openssl({"genpkey", "-algorithm", "ed25519", "-out", (work / "key.pem").string()});
    ASSERT_EQ(made.exit_code, 0) << made.describe();
    const auto public_key = openssl({"pkey", "-in", (work / "key.pem").string(), "-pubout", "-out", (work / "public.pem").string()});
    ASSERT_EQ(public_key.exit_code, 0) << public_key.describe();
    const std::string id = key_id_by_openssl(work / "public.pem", work.path());

    std::string length;
    // Writes the package's size as 8 bytes, lowest first: 5000 is 0x1388 and becomes 88 13 and six
    // zero bytes. The cast to 64 bits keeps shifts up to 56 defined where size_t is narrower.
    for (int i = 0; i < 8; ++i) length += static_cast<char>(static_cast<std::uint64_t>(unsigned_->size()) >> (8 * i));
    // The explicit length of 8 is needed because the literal holds a zero byte, at which a plain
    // conversion to std::string would stop after QBSIG. What gets signed is the package and the
    // first 24 bytes of the trailer, so the id and the length are protected as well.
    const std::string to_sign = *unsigned_ + std::string("QBSIG\0\x01\x00", 8) + id + length;
    write_file(work / "tosign.bin", to_sign);
    // With -rawin openssl takes the input as the message itself and not as a finished digest.
    const auto signature = openssl({"pkeyutl", "-sign", "-inkey", (work / "key.pem").string(), "-rawin", "-in",
                                    (work / "tosign.bin").string(), "-out", (work / "sig.bin").string()});
    ASSERT_EQ(signature.exit_code, 0) << signature.describe();
    // The 64 signature bytes complete the trailer: 24 + 64 = 88.
    write_file(work / "package", to_sign + read_file(work / "sig.bin"));

    const auto run = verify({"--key", (work / "public.pem").string(), (work / "package").string()});
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    EXPECT_EQ(run.out, (work / "package").string() + ": signature valid (key " + hex(id) + ")\n");
}

TEST_F(OpensslInterop, OpensslVerifiesAPackageSignedHere) {
    TempDir work;
    const std::string_view file = *signed_;
    // 88 bytes are 8 of magic and version, 8 of key id, 8 of length and 64 of signature. The views
    // point into *signed_, which lives until the suite is torn down.
    const std::string_view trailer = file.substr(file.size() - 88);
    EXPECT_EQ(trailer.substr(0, 8), std::string_view("QBSIG\0\x01\x00", 8));
    EXPECT_EQ(trailer.substr(8, 8), key_id_by_openssl(path("signer.pem"), work.path()));
    std::uint64_t length = 0;
    // Reads the length back from its highest byte, at 23, down to its lowest, at 16. Without the
    // unsigned cast a byte such as 0x88 could be sign-extended and set all the higher bits.
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(trailer[16 + i]);
    // The stored length counts the package alone, without the trailer.
    EXPECT_EQ(length, file.size() - 88);

    // The signature covers everything before itself, so only the last 64 bytes are cut off and the
    // rest of the trailer stays in the message.
    write_file(work / "message", file.substr(0, file.size() - 64));
    write_file(work / "sig", file.substr(file.size() - 64));
    const auto checked = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", path("signer.pem"), "-rawin", "-in",
                                  (work / "message").string(), "-sigfile", (work / "sig").string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.describe();
    EXPECT_NE(checked.out.find("Signature Verified Successfully"), std::string::npos) << checked.describe();

    // And refuses it with one byte of the package changed, as quibor-verify does.
    write_file(work / "message", flipped(std::string(file.substr(0, file.size() - 64)), 100));
    // The signature file is still the genuine one, so the refusal comes from the changed message
    // alone.
    const auto refused = openssl({"pkeyutl", "-verify", "-pubin", "-inkey", path("signer.pem"), "-rawin", "-in",
                                  (work / "message").string(), "-sigfile", (work / "sig").string()});
    EXPECT_NE(refused.exit_code, 0) << refused.describe();
}

}  // namespace
}  // namespace quibor::testing
