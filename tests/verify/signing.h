// Signing files in tests: Ed25519 key pairs from fixed seeds, signed
// packages made through format/signature.h and libsodium, key files, and
// the quibor-verify of each target.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "format/signature.h"
#include "support/process.h"

namespace quibor::testing {

struct KeyPair {
    format::PublicKey public_key;
    std::array<unsigned char, 64> secret_key;  // libsodium's form: seed and public key
    std::string id;                            // as quibor-verify shows it
};

// The same pair for the same seed byte in every run.
KeyPair key_pair(unsigned char seed);

// `unsigned_file` with the trailer signed by `key`.
std::string signed_file(std::string_view unsigned_file, const KeyPair& key);

// The public key as `openssl pkey -pubout` writes it.
std::string public_pem(const format::PublicKey& key);
fs::path write_public_pem(const fs::path& path, const KeyPair& key);
fs::path write_raw_key(const fs::path& path, const KeyPair& key);

// build/lib/quibor/<target>/quibor-verify.
fs::path verify_tool(const std::string& target = "native");

}  // namespace quibor::testing
