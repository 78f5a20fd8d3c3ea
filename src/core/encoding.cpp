/*
 * Converts bytes to lower-case hex, unpadded base64url and percent-escaped text, and decodes
 * percent escapes back; each function stands alone and shares no state.
 */
#include "core/encoding.h"

namespace vaxo {

std::string hex_lower(const uint8_t *data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    // Two characters per byte, high nibble first: byte 0xA5 gives "a5".
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string base64url_unpadded(const uint8_t *data, size_t length) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Unpadded length is four characters per three bytes rounded up: 5 bytes reserve (20+2)/3 = 7.
    out.reserve((length * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 2 < length; i += 3) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One leftover byte gives two characters and two give three, with no '=' padding; length 0
    // gives an empty string.
    if (i + 1 == length) {
        uint32_t v = uint32_t(data[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
    } else if (i + 2 == length) {
        uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
    }
    return out;
}

std::string percent_encode(std::string_view bytes, std::string_view kept) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // Letters and digits always pass; `kept` only adds to them, so a kept list without '-'
        // escapes it as %2D.
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          kept.find(static_cast<char>(c)) != std::string_view::npos;
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two following characters: in "%4", i+2 equals the size, so the text is
        // refused instead of read past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // A '+' is not turned into a space, and %00 puts a NUL byte in the output.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace vaxo
