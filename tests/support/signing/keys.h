// Ed25519 key files for tests, made from a fixed seed with OpenSSL's
// libcrypto (not with the code under test): the private key as
// `openssl genpkey -algorithm ed25519` writes it, for quibor-pack
// --sign-key, and the public key as `openssl pkey -pubout` writes it, for
// quibor-inspect and quibor-verify --key. Other kinds of private key, for
// the refusals.
#pragma once

#include <string>

#include "support/process.h"

namespace quibor::testing {

struct KeyFiles {
    fs::path private_pem;
    fs::path public_pem;
    fs::path public_raw;  // the public key's 32 bytes
    std::string id;       // 16 hex digits, as the tools show it
};

// DIR/NAME.pem, DIR/NAME.pub and DIR/NAME.raw; the same files for the same seed.
KeyFiles write_key_files(const fs::path& dir, const std::string& name, unsigned char seed);

// A private key of another algorithm in PEM: "RSA", "ED448", "X25519" or "EC" (P-256).
std::string other_private_pem(const std::string& algorithm);
// The Ed25519 key of `seed` in PEM, encrypted with the passphrase "secret".
std::string encrypted_private_pem(unsigned char seed);

}  // namespace quibor::testing
