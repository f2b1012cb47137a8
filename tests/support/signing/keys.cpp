#include "support/signing/keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace quibor::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Key ed25519_key(unsigned char seed) {
    std::array<unsigned char, 32> bytes;
    bytes.fill(seed);
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data(), bytes.size()), EVP_PKEY_free);
    if (!key) throw std::runtime_error("EVP_PKEY_new_raw_private_key failed");
    return key;
}

// What `write` puts into a memory BIO.
template <typename Write>
std::string pem_text(Write write) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("writing a PEM key failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string private_pem(EVP_PKEY* key) {
    return pem_text([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace

KeyFiles write_key_files(const fs::path& dir, const std::string& name, unsigned char seed) {
    const Key key = ed25519_key(seed);
    KeyFiles files{dir / (name + ".pem"), dir / (name + ".pub"), dir / (name + ".raw"), {}};
    write_file(files.private_pem, private_pem(key.get()), fs::perms(0600));
    write_file(files.public_pem, pem_text([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key.get()); }));
    std::array<unsigned char, 32> raw;
    std::size_t length = raw.size();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_length = 0;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 ||
        EVP_Digest(raw.data(), length, digest.data(), &digest_length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("computing the key id failed");
    write_file(files.public_raw, std::string_view(reinterpret_cast<const char*>(raw.data()), length));
    for (std::size_t i = 0; i < 8; ++i) {
        files.id += "0123456789abcdef"[digest[i] >> 4];
        files.id += "0123456789abcdef"[digest[i] & 15];
    }
    return files;
}

std::string other_private_pem(const std::string& algorithm) {
    EVP_PKEY* made = algorithm == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                     : algorithm == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm.c_str());
    if (made == nullptr) throw std::runtime_error("cannot make a " + algorithm + " key");
    const Key key(made, EVP_PKEY_free);
    return private_pem(key.get());
}

std::string encrypted_private_pem(unsigned char seed) {
    const Key key = ed25519_key(seed);
    static char passphrase[] = "secret";
    return pem_text([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
    });
}

}  // namespace quibor::testing
