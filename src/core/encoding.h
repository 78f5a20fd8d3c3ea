#pragma once
// Byte encodings: lower-case hex, unpadded base64url, percent-encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

std::string hex_lower(const uint8_t *data, size_t length);
std::string base64url_unpadded(const uint8_t *data, size_t length);
inline std::string base64url_unpadded(std::string_view bytes) {
    return base64url_unpadded(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Percent-encodes every byte outside the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~), or, with
// `kept` given, outside the ASCII letters and digits and the bytes of `kept`.
std::string percent_encode(std::string_view bytes, std::string_view kept = "-._~");
// Decodes %XX sequences; a malformed escape answers none.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace vaxo
