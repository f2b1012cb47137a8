// quibor-pack --sign-key and --sign-command: the package file ends in a
// signature of every other byte, which this build's quibor-verify (libsodium,
// not the OpenSSL that signs) accepts; the same inputs and key give the same
// bytes by either path; a key it can't sign with, or a signer whose signature
// doesn't verify, publishes nothing, and the private key is never shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "builder/pack_helpers.h"
#include "support/process.h"
#include "support/signing/keys.h"

namespace quibor::pack {
namespace {

namespace fs = std::filesystem;
using quibor::testing::KeyFiles;
using quibor::testing::RunOptions;
using quibor::testing::RunResult;
using quibor::testing::TempDir;
using quibor::testing::base_environment;
using quibor::testing::read_file;
using quibor::testing::run_process;
using quibor::testing::write_file;
using quibor::testing::write_key_files;
using testing::summary_field;

constexpr std::size_t trailer_size = 88;

// The documented external signer, KEY.pem replaced.
std::string openssl_signer(const fs::path& key) {
    return "openssl pkeyutl -sign -inkey '" + key.string() + "' -rawin -in /dev/stdin";
}

class PackSign : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(testing::pack_tool())) GTEST_SKIP() << "quibor-pack is not built: " << testing::pack_tool();
        write_file(dir / "upgrade.sh", "#!/bin/sh\nexit 0\n");
        write_file(dir / "info.txt", "#### QUIBOR PACKAGE BUILD INFO START\nx=1\n#### QUIBOR PACKAGE BUILD INFO END\n");
        // The tests list these two folders to find leftovers. Keys, scripts and other inputs lie
        // beside them in the test's folder, so "out" and "tmp" hold only what a build or the test
        // itself put there.
        for (const char* folder : {"tmp", "out"}) fs::create_directory(dir / folder);
    }

    // The prefix comes before the tool's name, so that a program such as env can start it; the
    // extra arguments come after those common to all builds. Only the signal test passes a prefix.
    RunResult pack(const std::vector<std::string>& more, std::vector<std::string> prefix = {}) const {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {testing::pack_tool(), "--tree", testing::sample_tree(), "--script",
                                 dir / "upgrade.sh", "--build-info", dir / "info.txt"});
        argv.insert(argv.end(), more.begin(), more.end());
        RunOptions options;
        options.env = base_environment();
        // Builds made moments apart are compared byte for byte, so the time they may record is
        // fixed here rather than left to the clock.
        options.env["SOURCE_DATE_EPOCH"] = "1764028800";
        options.env["TMPDIR"] = (dir / "tmp").string();
        return run_process(argv, options);
    }

    RunResult verify(const fs::path& key, const fs::path& package) const {
        return run_process({QUIBOR_BUILD_DIR "/lib/quibor/native/quibor-verify", "--key", key.string(), package.string()},
                           {.env = base_environment()});
    }

    // The base64 lines of a private key file, none of which may appear in
    // anything quibor-pack prints.
    static std::vector<std::string> secret_lines(const fs::path& key) {
        std::vector<std::string> lines;
        std::istringstream text(read_file(key));
        // The dashed BEGIN and END lines are left out, since they hold nothing secret and a
        // message may quote them. A file without such lines, like text.pem, counts whole. No line
        // may be blank: an empty string is found at position 0 of any output and would fail the
        // check.
        for (std::string line; std::getline(text, line);)
            if (!line.starts_with("-----")) lines.push_back(line);
        return lines;
    }
    // Searches standard output and standard error for each line by itself, so one leaked line is
    // enough to fail, even without the rest of the key around it.
    static void expect_not_shown(const RunResult& run, const fs::path& key) {
        for (const std::string& line : secret_lines(key))
            EXPECT_EQ((run.out + run.err).find(line), std::string::npos) << "the private key was printed";
    }

    // Must stay ahead of the two keys: members are initialised in the order they are declared, and
    // both keys are written into this folder.
    TempDir dir;
    KeyFiles signer = write_key_files(dir.path(), "signer", 1);
    KeyFiles other = write_key_files(dir.path(), "other", 2);
};

TEST_F(PackSign, SignsTheFinishedPackageSoThatQuiborVerifyAcceptsIt) {
    const auto plain = pack({"-o", dir / "out/unsigned"});
    ASSERT_EQ(plain.exit_code, 0) << plain.describe();
    EXPECT_EQ(summary_field(plain.out, "signature"), "none (unsigned)");
    const auto made = pack({"--sign-key", signer.private_pem, "-o", dir / "out/signed"});
    ASSERT_EQ(made.exit_code, 0) << made.describe();
    EXPECT_EQ(summary_field(made.out, "signature"), "key " + signer.id + " (--sign-key)");
    expect_not_shown(made, signer.private_pem);

    // The package's own bytes are those of the unsigned build, and run as
    // they did; the trailer follows them.
    const std::string unsigned_bytes = read_file(dir / "out/unsigned");
    const std::string signed_bytes = read_file(dir / "out/signed");
    ASSERT_EQ(signed_bytes.size(), unsigned_bytes.size() + trailer_size);
    EXPECT_TRUE(signed_bytes.starts_with(unsigned_bytes)) << "signing changed the package's bytes";
    EXPECT_EQ((fs::status(dir / "out/signed").permissions() & fs::perms::all), fs::perms(0755));

    const auto checked = verify(signer.public_pem, dir / "out/signed");
    EXPECT_EQ(checked.exit_code, 0) << checked.describe();
    EXPECT_EQ(checked.out, (dir / "out/signed").string() + ": signature valid (key " + signer.id + ")\n");
    // Two different refusals: a signed package checked with the wrong public key, and a package
    // with no trailer at all. Both must end with status 1.
    EXPECT_EQ(verify(other.public_pem, dir / "out/signed").exit_code, 1);
    EXPECT_EQ(verify(signer.public_pem, dir / "out/unsigned").exit_code, 1);

    const auto json = pack({"--json", "--sign-key", signer.private_pem, "-o", dir / "out/json"});
    ASSERT_EQ(json.exit_code, 0) << json.describe();
    EXPECT_NE(json.out.find("\"signature\": {\"key_id\": \"" + signer.id + "\"}"), std::string::npos) << json.out;
    // Neither the report's format nor the output's name may enter the package. Compared inside
    // EXPECT_TRUE because EXPECT_EQ would print both binaries on a failure.
    EXPECT_TRUE(read_file(dir / "out/json") == signed_bytes) << "the same inputs and key gave other bytes";
    const auto unsigned_json = pack({"--json", "-o", dir / "out/unsigned-json"});
    EXPECT_NE(unsigned_json.out.find("\"signature\": null"), std::string::npos) << unsigned_json.out;
}

// An external signer gets exactly the bytes to sign: openssl's own Ed25519,
// from standard input or from the file QUIBOR_SIGN_INPUT names, gives the
// same package as --sign-key, byte for byte.
TEST_F(PackSign, ExternalSignerGivesTheSameBytesAsTheKey) {
    if (!testing::have_program("openssl")) GTEST_SKIP() << "no openssl command (package openssl)";
    const auto by_key = pack({"-q", "--sign-key", signer.private_pem, "-o", dir / "out/by-key"});
    ASSERT_EQ(by_key.exit_code, 0) << by_key.describe();
    const std::string expected = read_file(dir / "out/by-key");
    // The variable stays unexpanded here and is left to the shell that runs the command, so this
    // form works only if quibor-pack sets it for the signer.
    const std::string by_file =
        "openssl pkeyutl -sign -inkey '" + signer.private_pem.string() + "' -rawin -in \"$QUIBOR_SIGN_INPUT\"";
    for (const std::string& command : {openssl_signer(signer.private_pem), by_file}) {
        SCOPED_TRACE(command);
        const auto made = pack({"--sign-command", command, "--sign-public-key", signer.public_pem, "-o", dir / "out/cmd"});
        ASSERT_EQ(made.exit_code, 0) << made.describe();
        EXPECT_EQ(summary_field(made.out, "signature"), "key " + signer.id + " (--sign-command)");
        EXPECT_TRUE(read_file(dir / "out/cmd") == expected) << "the external signer gave other bytes";
    }
}

// Nothing is published unless the signature verifies with the public key
// given: an existing output stays as it was, and nothing is left beside it.
TEST_F(PackSign, RefusesASignerWhoseSignatureDoesNotVerify) {
    if (!testing::have_program("openssl")) GTEST_SKIP() << "no openssl command (package openssl)";
    struct Case {
        std::string name;
        std::string command;
        // Compared with starts_with, so a case may give only the beginning of the message. Where
        // the text ends in a newline, the whole first line is pinned.
        std::string message;  // after "quibor-pack: "
    };
    // Each case breaks one condition. The right key over the first 1,000 bytes gives a well-formed
    // signature that still must not verify; a 64-byte signature and the newline of echo make 65
    // bytes; "exit 3" follows a complete, correct signature, so the exit status has to count even
    // then; $$ is the shell itself, which ends by signal 9.
    const Case cases[] = {
        {"another key", openssl_signer(other.private_pem),
         "--sign-command: its signature does not verify with --sign-public-key " + signer.public_pem.string() +
             " (key " + signer.id + "): it signs with another key, or other bytes; no package was written\n"},
        {"other bytes", "head -c 1000 \"$QUIBOR_SIGN_INPUT\" > '" + (dir / "part").string() +
                            "' && openssl pkeyutl -sign -inkey '" + signer.private_pem.string() + "' -rawin -in '" +
                            (dir / "part").string() + "'",
         "--sign-command: its signature does not verify"},
        {"too short", "head -c 63 /dev/zero",
         "--sign-command wrote 63 bytes to its standard output, not a 64-byte Ed25519 signature; no package was written\n"},
        {"too long", openssl_signer(signer.private_pem) + "; echo",
         "--sign-command wrote 65 bytes to its standard output"},
        {"a failure after signing", openssl_signer(signer.private_pem) + "; exit 3",
         "--sign-command exited with status 3; no package was written\n"},
        {"killed", "kill -KILL $$", "--sign-command was ended by signal 9; no package was written\n"},
    };
    // An older package gives each failing build something it could damage. Afterwards its text
    // must be unchanged and it must be the only entry, so a half-written file under another name
    // fails too.
    write_file(dir / "out/pkg", "old package");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = pack({"--sign-command", c.command, "--sign-public-key", signer.public_pem, "-o", dir / "out/pkg"});
        EXPECT_EQ(made.exit_code, 1) << made.describe();
        EXPECT_TRUE(made.err.starts_with("quibor-pack: " + c.message)) << made.err;
        EXPECT_EQ(read_file(dir / "out/pkg"), "old package");
        EXPECT_EQ(testing::folder_entries(dir / "out"), std::vector<std::string>{"pkg"});
        EXPECT_TRUE(testing::folder_entries(dir / "tmp").empty()) << "left in TMPDIR";
    }
}

// Keys it can't sign with are refused with what the file is instead, and
// without showing any of it.
TEST_F(PackSign, RefusesAKeyItCannotSignWith) {
    write_file(dir / "rsa.pem", quibor::testing::other_private_pem("RSA"), fs::perms(0600));
    write_file(dir / "ed448.pem", quibor::testing::other_private_pem("ED448"), fs::perms(0600));
    write_file(dir / "ec.pem", quibor::testing::other_private_pem("EC"), fs::perms(0600));
    write_file(dir / "encrypted.pem", quibor::testing::encrypted_private_pem(1), fs::perms(0600));
    write_file(dir / "text.pem", "not a key\n");
    // Nobody opens the other end, so a plain blocking open for reading would wait forever instead
    // of giving the message expected below.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string shown = "--sign-key " + dir.path().string();
    struct Case {
        std::string key;
        std::string message;  // after "quibor-pack: --sign-key DIR/"
    };
    const Case cases[] = {
        {"rsa.pem", "rsa.pem: a key of type RSA, not Ed25519 (openssl genpkey -algorithm ed25519 -out KEY.pem makes one)"},
        {"ed448.pem", "ed448.pem: a key of type ED448, not Ed25519"},
        {"ec.pem", "ec.pem: a key of type EC, not Ed25519"},
        {"encrypted.pem", "encrypted.pem: an encrypted private key; quibor-pack reads only an unencrypted one"},
        {"signer.pub", "signer.pub: a public key; --sign-key takes the private key"},
        {"text.pem", "text.pem: not a PEM private key"},
        {"missing.pem", "missing.pem: No such file or directory"},
        {"fifo", "fifo: is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto made = pack({"--sign-key", dir / c.key, "-o", dir / "out/pkg"});
        EXPECT_EQ(made.exit_code, 1) << made.describe();
        EXPECT_TRUE(made.err.starts_with("quibor-pack: " + shown + "/" + c.message)) << made.err;
        EXPECT_TRUE(testing::folder_entries(dir / "out").empty());
        // missing.pem can't be read back, and reading the FIFO here would block the test itself,
        // so only regular files are searched for in the output.
        if (fs::is_regular_file(dir / c.key)) expect_not_shown(made, dir / c.key);
    }
    // The command "true" prints no signature, yet the expected message is about the public key: a
    // wrong key file has to be reported ahead of the missing signature.
    const auto bad_public = pack({"--sign-command", "true", "--sign-public-key", signer.private_pem, "-o", dir / "out/pkg"});
    EXPECT_EQ(bad_public.exit_code, 1) << bad_public.describe();
    EXPECT_TRUE(bad_public.err.starts_with("quibor-pack: --sign-public-key " + signer.private_pem.string() +
                                           ": a PEM file of something other than a PUBLIC KEY"))
        << bad_public.err;
    expect_not_shown(bad_public, signer.private_pem);
}

// A signal while the signer runs ends the signer with the build: no output,
// nothing left in the output folder or TMPDIR (where the bytes to sign were).
TEST_F(PackSign, ASignalWhileSigningLeavesNothingBehind) {
    const fs::path pid_file = dir / "signer.pid";
    // The shell records its process number, signals its parent and then becomes sleep by exec,
    // which keeps that number, so the file names the process to look for. Its output goes to
    // /dev/null so that a survivor doesn't hold the inherited streams open. env restores the
    // default action for TERM, because an ignored signal stays ignored across exec.
    const auto made = pack({"--sign-command",
                            "echo $$ > '" + pid_file.string() + "'; kill -TERM $PPID; exec sleep 600 >/dev/null 2>&1",
                            "--sign-public-key", signer.public_pem, "-o", dir / "out/pkg"},
                           {"env", "--default-signal=TERM"});
    EXPECT_EQ(made.exit_code, 128 + SIGTERM) << made.describe();
    const pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists. A survivor is killed
    // before the check reports it, or it would sleep on for up to ten minutes after the test.
    const bool running = ::kill(pid, 0) == 0;
    if (running) ::kill(pid, SIGKILL);
    EXPECT_FALSE(running) << "the signer was left running";
    EXPECT_NE(made.err.find("quibor-pack: ended by signal 15; no package was written\n"), std::string::npos) << made.err;
    EXPECT_TRUE(testing::folder_entries(dir / "out").empty()) << "left in the output folder";
    EXPECT_TRUE(testing::folder_entries(dir / "tmp").empty()) << "left in TMPDIR";
}

}  // namespace
}  // namespace quibor::pack
