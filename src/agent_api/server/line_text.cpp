/*
 * line_text_view picks the bytes or their lossy decoding, then walks back one code point at a time
 * with last_code_point and is_white_space until a non-space is found; line_text copies that view.
 */
#include "agent_api/server/line_text.h"

#include <cstdint>

#include "core/utf8.h"

namespace vaxo::agent_api::server {

namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Start of the last code point of valid, non-empty UTF-8 text and its value.
size_t last_code_point(std::string_view text, uint32_t *value) {
    // The text must be non-empty; line_text_view only calls this inside its non-empty loop.
    size_t start = text.size() - 1;
    // Continuation bytes have the top bits 10, so stepping back over them finds the lead byte;
    // this relies on the text being valid UTF-8.
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
        --start;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    size_t length = text.size() - start;
    uint8_t lead = byte(start);
    // The lead keeps 7, 5, 4 or 3 payload bits by length; for example, E2 80 A8 gives 0x2, then
    // 0x80, then 0x2028.
    uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (size_t i = start + 1; i < text.size(); ++i)
        c = (c << 6) | (byte(i) & 0x3Fu);
    *value = c;
    return start;
}

bool is_ascii(std::string_view bytes) {
    // ORing every byte sets the top bit only when some byte is 0x80 or above, so one test covers
    // the line.
    unsigned char any = 0;
    for (char c : bytes)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

}  // namespace

std::string_view line_text_view(std::string_view line_bytes, std::string &scratch) {
    std::string_view text = line_bytes;
    if (!is_ascii(line_bytes) && !is_valid_utf8(line_bytes)) {
        scratch = lossy_utf8(line_bytes);
        text = scratch;
    }
    while (!text.empty()) {
        uint32_t c = 0;
        size_t start = last_code_point(text, &c);
        if (!is_white_space(c))
            break;
        text = text.substr(0, start);
    }
    return text;
}

std::string line_text(std::string_view line_bytes) {
    std::string scratch;
    return std::string(line_text_view(line_bytes, scratch));
}

}  // namespace vaxo::agent_api::server
