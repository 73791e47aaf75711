/*
 * Wraps one OpenSSL digest context: the constructor starts the SHA-256, update() feeds it pieces
 * in order, and hexDigest() finishes it, so no update may follow.
 */
#include "platform/hub/Sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace platform::hub {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    // A throw here or below still destroys the already built context_, whose destructor frees md;
    // EVP_MD_CTX_free accepts null.
    if (!context_->md) throw std::bad_alloc();
    if (EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: the byte 0x3f gives '3', then 'f'.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0xf]);
    }
    return text;
}

}  // namespace platform::hub
