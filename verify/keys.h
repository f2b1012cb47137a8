// The keys a package may be signed with, read from the key files named on
// the command line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "format/signature.h"

namespace quibor::verify {

struct TrustedKey {
    format::PublicKey key;
    format::KeyId id;
};

// Reads and parses one key file (PEM or raw, see format/signature.h). The
// error is a whole message naming the file.
std::expected<TrustedKey, std::string> load_key(std::string_view path);

// The key id of a public key: the first bytes of its SHA-256.
format::KeyId key_id_of(const format::PublicKey& key);

}  // namespace quibor::verify
