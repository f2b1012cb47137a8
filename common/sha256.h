// SHA-256 for the host tools (OpenSSL), of bytes in memory or of a stream
// handed over in pieces. Both fail only when memory runs out, and then throw
// std::bad_alloc like any other allocation.
#pragma once

#include <string_view>

#include "format/scramble.h"

namespace quibor::pack {

Digest sha256(std::string_view bytes);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Digest finish();

private:
    void* context_;  // an EVP_MD_CTX
};

}  // namespace quibor::pack
