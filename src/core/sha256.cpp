/*
 * Feeds data piece by piece into an OpenSSL digest context held behind a pointer, so that the
 * header stays free of OpenSSL, and turns the final digest into hex text.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/text.h"

namespace kesmira {

struct Sha256::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr); }
// Defined here, where Context is complete: unique_ptr cannot delete an incomplete type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->md.get(), data.data(), data.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md.get(), digest, &length);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace kesmira
