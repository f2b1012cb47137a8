// Signing the finished package file: who signs (a private key file that
// quibor-pack reads, or a command that signs for it: a hardware token, an
// agent, a signing service), and the signed file, which is the package's
// bytes followed by the trailer of format/signature.h. Signing works on the
// finished bytes, whatever made them, and comes before publishing, so a
// package that can't be signed is never published.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "builder/files/files.h"
#include "builder/options/options.h"
#include "format/failure.h"
#include "format/signature.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace quibor::pack {

// The environment variable that names, for a --sign-command, the private
// file that holds the bytes to sign (the same bytes as on its standard input).
inline constexpr std::string_view sign_input_variable = "QUIBOR_SIGN_INPUT";

class Signer {
public:
    // --sign-key: an unencrypted PEM private key of Ed25519, as
    // `openssl genpkey -algorithm ed25519` writes it. Failures name the file
    // and say what it is instead; they never show the key.
    [[nodiscard]] static std::expected<Signer, Failure> from_key_file(const std::string& path);
    // --sign-command with --sign-public-key: the command signs, the key
    // (PEM or raw, format/signature.h) names it and checks its signatures.
    [[nodiscard]] static std::expected<Signer, Failure> from_command(const std::string& command,
                                                                     const std::string& public_key_file);

    const format::PublicKey& public_key() const { return public_key_; }
    const format::KeyId& key_id() const { return key_id_; }
    // "--sign-key" or "--sign-command", as the summary says who signed.
    std::string_view origin() const { return private_key_ ? "--sign-key" : "--sign-command"; }

    // The Ed25519 signature of `message`, checked with the public key before
    // it is returned. A command gets the message on its standard input from
    // a file in `work`, the build's private folder.
    [[nodiscard]] std::expected<format::Signature, Failure> sign(std::string_view message, const TempDir& work) const;

private:
    Signer() = default;
    std::shared_ptr<evp_pkey_st> private_key_;  // none for a command
    std::string command_;
    std::string public_key_file_;  // for messages
    format::PublicKey public_key_{};
    format::KeyId key_id_{};
};

// The signer the options ask for, or none. Reads and checks its key files,
// so that a bad key is found before the long work.
[[nodiscard]] std::expected<std::optional<Signer>, Failure> signer_for(const Options& options);

// Writes the package file `package`, signed, as the new file `signed_path`.
[[nodiscard]] std::expected<void, Failure> sign_package_file(const std::string& package, const std::string& signed_path,
                                                             const Signer& signer, const TempDir& work);

}  // namespace quibor::pack
