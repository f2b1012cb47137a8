#include "verify/signing.h"

#include <sodium.h>

#include <stdexcept>

namespace quibor::testing {

KeyPair key_pair(unsigned char seed) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed_bytes;
    seed_bytes.fill(seed);
    KeyPair pair;
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed_bytes.data());
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), pair.public_key.data(), pair.public_key.size());
    pair.id = std::string(format::key_id_text(format::key_id_from_digest(digest)).view());
    return pair;
}

std::string signed_file(std::string_view unsigned_file, const KeyPair& key) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), key.public_key.data(), key.public_key.size());
    format::Trailer trailer{format::key_id_from_digest(digest), unsigned_file.size(), {}};
    const format::TrailerBytes unsigned_trailer = format::encode_trailer(trailer);
    std::string file(unsigned_file);
    file.append(reinterpret_cast<const char*>(unsigned_trailer.data()), format::kSignedTrailerSize);
    crypto_sign_detached(trailer.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(file.data()),
                         file.size(), key.secret_key.data());
    const format::TrailerBytes trailer_bytes = format::encode_trailer(trailer);
    file.append(reinterpret_cast<const char*>(trailer_bytes.data()) + format::kSignedTrailerSize,
                format::kSignatureSize);
    return file;
}

std::string public_pem(const format::PublicKey& key) {
    std::string der(reinterpret_cast<const char*>(format::kEd25519InfoPrefix.data()),
                    format::kEd25519InfoPrefix.size());
    der.append(reinterpret_cast<const char*>(key.data()), key.size());
    std::string base64(sodium_base64_ENCODED_LEN(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.resize(base64.find('\0'));
    return "-----BEGIN PUBLIC KEY-----\n" + base64 + "\n-----END PUBLIC KEY-----\n";
}

fs::path write_public_pem(const fs::path& path, const KeyPair& key) {
    write_file(path, public_pem(key.public_key));
    return path;
}

fs::path write_raw_key(const fs::path& path, const KeyPair& key) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size()));
    return path;
}

fs::path verify_tool(const std::string& target) {
    return fs::path(QUIBOR_BUILD_DIR) / "lib" / "quibor" / target / "quibor-verify";
}

}  // namespace quibor::testing
