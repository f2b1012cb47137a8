// The keys a package's items are scrambled with: given, random, or derived
// from the inputs so that the same inputs give the same package.
#pragma once

#include <expected>
#include <string_view>

#include "format/failure.h"
#include "format/scramble.h"

namespace quibor::pack {

[[nodiscard]] std::expected<Key, Failure> random_key();

// The default keys, the same for the same inputs on any machine: the first 16
// bytes of HMAC-SHA256 keyed with "quibor-pack keys" over the SHA-256 of the
// payload item, the script and the build information, each preceded by its
// length as 8 bytes big-endian; bytes 0-7 are the digest key, 8-15 the script
// key. The keys only obscure the items beside them; they are no secret.
struct DerivedKeys {
    Key digest_key;
    Key script_key;
};
DerivedKeys derive_keys(const Digest& payload_sha256, std::string_view script, std::string_view build_info);

}  // namespace quibor::pack
