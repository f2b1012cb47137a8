#include "builder/sign/signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "builder/child/child.h"
#include "builder/files/descriptor.h"
#include "common/ed25519.h"
#include "format/shown_text.h"

namespace quibor::pack {
namespace {

// Key files are a few hundred bytes; a larger file is named by mistake.
constexpr std::size_t max_key_file = 64 * 1024;

// Never asks for a passphrase on the terminal: an encrypted key is refused.
int no_passphrase(char*, int, int, void*) { return -1; }

// Wipes a buffer that held a private key when it goes out of scope.
struct Wiped {
    std::string& bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct SignerRun {
    int status = 0;            // the raw wait status
    std::string output;        // its first bytes on standard output
    std::uint64_t output_size = 0;
};

// Runs `command` with /bin/sh -c, its standard input the file `input` (a
// regular file, so that a program that wants to know the size, such as
// openssl pkeyutl -rawin -in /dev/stdin, can ask) and named by
// QUIBOR_SIGN_INPUT, its standard output a pipe read to the end, its
// standard error ours. While it runs, a signal that ends the build ends it too.
std::expected<SignerRun, Failure> run_signer(const std::string& command, const std::string& input) {
    Descriptor in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(os_failure(shown_text(input), errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(os_failure("--sign-command: a pipe", errno));
    Descriptor from_signer(ends[0]);
    Descriptor to_us(ends[1]);

    ChildStart start{{"/bin/sh", "-c", command}, std::string(sign_input_variable) + "=" + input, in.get(),
                     to_us.get()};
    auto pid = start_child(start);
    if (!pid)
        return std::unexpected(
            failure("--sign-command: cannot start /bin/sh: " + std::string(std::strerror(pid.error()))));
    in.reset();
    to_us.reset();  // the pipe ends when the signer closes it

    SignerRun run;
    int read_error = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(from_signer.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        run.output_size += static_cast<std::uint64_t>(n);
        // One byte beyond a signature tells a longer output.
        const std::size_t room = format::kSignatureSize + 1 - std::min(run.output.size(), format::kSignatureSize + 1);
        run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    from_signer.reset();
    auto status = wait_child(*pid);
    if (!status) return std::unexpected(os_failure("--sign-command: waiting for it", status.error()));
    run.status = *status;
    if (read_error != 0) return std::unexpected(os_failure("--sign-command: reading its signature", read_error));
    return run;
}

}  // namespace

std::expected<Signer, Failure> Signer::from_key_file(const std::string& path) {
    const std::string what = "--sign-key " + shown_text(path);
    auto refuse = [&](const std::string& why) { return std::unexpected(failure(what + ": " + why)); };
    auto text = read_file(path);
    if (!text) return std::unexpected(failure("--sign-key " + text.error().message));
    Wiped wiped{*text};
    if (text->size() > max_key_file) return refuse("too large for a key file");
    // PKCS#8's armour, and the traditional one's header line.
    if (text->find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
        text->find("Proc-Type: 4,ENCRYPTED") != std::string::npos)
        return refuse("an encrypted private key; quibor-pack reads only an unencrypted one (sign with an "
                      "encrypted key or a token through --sign-command)");

    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (bio == nullptr) throw std::bad_alloc();
    EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
    BIO_free(bio);
    ERR_clear_error();  // OpenSSL's reasons would name formats, not the file
    if (parsed == nullptr) {
        if (text->find("-----BEGIN PUBLIC KEY-----") != std::string::npos)
            return refuse("a public key; --sign-key takes the private key (a public key goes with --sign-command, "
                          "as --sign-public-key)");
        return refuse("not a PEM private key (openssl genpkey -algorithm ed25519 -out KEY.pem writes one)");
    }
    Signer signer;
    signer.private_key_.reset(parsed, EVP_PKEY_free);
    if (EVP_PKEY_get_id(parsed) != EVP_PKEY_ED25519) {
        const char* type = EVP_PKEY_get0_type_name(parsed);
        return refuse("a key of type " + std::string(type != nullptr ? type : "unknown") +
                      ", not Ed25519 (openssl genpkey -algorithm ed25519 -out KEY.pem makes one)");
    }
    std::size_t length = signer.public_key_.size();
    if (EVP_PKEY_get_raw_public_key(parsed, signer.public_key_.data(), &length) != 1 ||
        length != signer.public_key_.size()) {
        ERR_clear_error();
        return refuse("OpenSSL gives no public key for it");
    }
    signer.key_id_ = key_id_of(signer.public_key_);
    return signer;
}

std::expected<Signer, Failure> Signer::from_command(const std::string& command, const std::string& public_key_file) {
    auto text = read_file(public_key_file);
    if (!text) return std::unexpected(failure("--sign-public-key " + text.error().message));
    auto key = format::parse_public_key(
        std::span(reinterpret_cast<const unsigned char*>(text->data()), text->size()));
    if (!key)
        return std::unexpected(
            failure("--sign-public-key " + shown_text(public_key_file) + ": " + std::string(format::describe(key.error()))));
    Signer signer;
    signer.command_ = command;
    signer.public_key_file_ = public_key_file;
    signer.public_key_ = *key;
    signer.key_id_ = key_id_of(*key);
    return signer;
}

std::expected<format::Signature, Failure> Signer::sign(std::string_view message, const TempDir& work) const {
    format::Signature signature{};
    const std::string id(format::key_id_text(key_id_).view());
    if (private_key_) {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t length = signature.size();
        // No digest: Ed25519 hashes the message itself, in one piece.
        if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key_.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &length,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
            length != signature.size()) {
            ERR_clear_error();
            throw std::bad_alloc();  // OpenSSL fails here only when memory runs out
        }
        if (!signature_valid(message, signature, public_key_))
            return std::unexpected(failure("--sign-key: the signature made with key " + id + " does not verify"));
        return signature;
    }

    const std::string input = work.file("signing-input");
    if (auto written = write_new_file(input, message, 0600); !written) return std::unexpected(written.error());
    auto run = run_signer(command_, input);
    (void)::unlink(input.c_str());  // the folder goes anyway; this only frees the space sooner
    if (!run) return std::unexpected(run.error());
    if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0)
        return std::unexpected(failure("--sign-command " + describe_end(run->status)));
    if (run->output_size != format::kSignatureSize)
        return std::unexpected(failure("--sign-command wrote " + std::to_string(run->output_size) +
                                       " bytes to its standard output, not a 64-byte Ed25519 signature"));
    std::memcpy(signature.data(), run->output.data(), signature.size());
    if (!signature_valid(message, signature, public_key_))
        return std::unexpected(failure("--sign-command: its signature does not verify with --sign-public-key " +
                                       shown_text(public_key_file_) + " (key " + id +
                                       "): it signs with another key, or other bytes"));
    return signature;
}

std::expected<std::optional<Signer>, Failure> signer_for(const Options& options) {
    if (options.sign_key) {
        auto signer = Signer::from_key_file(*options.sign_key);
        if (!signer) return std::unexpected(signer.error());
        return std::optional<Signer>(std::move(*signer));
    }
    if (options.sign_command && options.sign_public_key) {
        auto signer = Signer::from_command(*options.sign_command, *options.sign_public_key);
        if (!signer) return std::unexpected(signer.error());
        return std::optional<Signer>(std::move(*signer));
    }
    return std::optional<Signer>();
}

std::expected<void, Failure> sign_package_file(const std::string& package, const std::string& signed_path,
                                               const Signer& signer, const TempDir& work) {
    auto bytes = read_file(package);
    if (!bytes) return std::unexpected(bytes.error());
    format::Trailer trailer{signer.key_id(), bytes->size(), {}};
    // The signature covers the package and the trailer up to the signature.
    const format::TrailerBytes head = format::encode_trailer(trailer);
    bytes->reserve(bytes->size() + format::kTrailerSize);
    bytes->append(reinterpret_cast<const char*>(head.data()), format::kSignedTrailerSize);
    auto signature = signer.sign(*bytes, work);
    if (!signature) return std::unexpected(failure(signature.error().message + "; no package was written"));
    trailer.signature = *signature;
    const format::TrailerBytes whole = format::encode_trailer(trailer);
    bytes->append(reinterpret_cast<const char*>(whole.data()) + format::kSignedTrailerSize, format::kSignatureSize);
    return write_new_file(signed_path, *bytes, 0600);
}

}  // namespace quibor::pack
