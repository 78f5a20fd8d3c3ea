#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vaxo {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void update(const void *data, size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    std::array<uint8_t, 32> finish();
    // Starts a new digest on the same context, so a loop over many inputs allocates nothing.
    void reset();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// 64 lower-case hex digits, two per byte, high nibble first.
std::string hex_digest(const std::array<uint8_t, 32> &digest);
std::string sha256_hex(std::string_view bytes);

}  // namespace vaxo
