// Checking Ed25519 signatures in the host tools (OpenSSL): quibor-pack checks
// the signature it is about to publish, quibor-inspect the one a package
// carries. The byte layouts are format/signature.h's.
#pragma once

#include <string_view>

#include "format/signature.h"

namespace quibor::pack {

// The key id a trailer names the key by: the first bytes of its SHA-256.
format::KeyId key_id_of(const format::PublicKey& key);

// Whether `signature` is the pure Ed25519 signature (RFC 8032) of the whole
// `message` by `key`. Ed25519 hashes the message twice over, so it takes it
// in one piece. Fails only when memory runs out, with std::bad_alloc.
bool signature_valid(std::string_view message, const format::Signature& signature, const format::PublicKey& key);

}  // namespace quibor::pack
