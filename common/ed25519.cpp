#include "common/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "common/sha256.h"

namespace quibor::pack {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

format::KeyId key_id_of(const format::PublicKey& key) {
    const Digest digest = sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return format::key_id_from_digest(digest);
}

bool signature_valid(std::string_view message, const format::Signature& signature, const format::PublicKey& key) {
    std::unique_ptr<EVP_PKEY, KeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!public_key) {
        // 32 bytes that OpenSSL takes for no key validate nothing.
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // No digest: Ed25519 hashes the message itself.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        throw std::bad_alloc();
    const bool valid = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();  // a failed check leaves its reason queued, which no later message is about
    return valid;
}

}  // namespace quibor::pack
