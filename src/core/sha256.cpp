#include "core/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "core/encoding.h"

namespace vaxo {

namespace {

// Fetched once: an implicit fetch on every init looks the algorithm up under a process-wide
// lock, which threads digesting many small files at once would queue on.
const EVP_MD *sha256_algorithm() {
    static const EVP_MD *algorithm = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return algorithm;
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    m_context->ctx = EVP_MD_CTX_new();
    if (!m_context->ctx)
        std::abort();  // out of memory inside OpenSSL; nothing sensible to answer
    reset();
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(m_context->ctx, sha256_algorithm(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(m_context->ctx); }

void Sha256::update(const void *data, size_t length) {
    if (length)
        EVP_DigestUpdate(m_context->ctx, data, length);
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->ctx, out.data(), &length);
    return out;
}

std::string hex_digest(const std::array<uint8_t, 32> &digest) { return hex_lower(digest.data(), digest.size()); }

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hex_digest(hasher.finish());
}

}  // namespace vaxo
