/*
 * Validates and repairs UTF-8 by the standard's byte ranges, and folds ASCII case. is_valid_utf8
 * and lossy_utf8 both walk the input through valid_sequence_length; the ASCII helpers change only
 * A to Z and leave every other byte, including multibyte sequences, as it is.
 */
#include "core/utf8.h"

#include <cstdint>

namespace vaxo {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid (the maximal
// invalid prefix is then replaced by one U+FFFD per byte run, as decoders commonly do).
size_t valid_sequence_length(std::string_view s, size_t i, size_t *invalid_length) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    *invalid_length = 1;
    if (b0 < 0x80)
        return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they could only start overlong two-byte forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // Tighter second-byte ranges reject overlong three-byte forms after E0, and surrogates
        // after ED.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // After F0, overlong forms are rejected; after F4, nothing above U+10FFFF passes.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // When the input ends mid-sequence, the lead and its valid continuations, k bytes in all,
        // become one replacement.
        if (i + k >= s.size())
            { *invalid_length = k; return 0; }
        uint8_t b = byte(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The bad byte is not consumed: for E2 41, invalid_length is 1, so E2 is replaced and 41
        // is read next as A.
        if (b < l || b > h)
            { *invalid_length = k; return 0; }
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0, bad;
    while (i < bytes.size()) {
        size_t n = valid_sequence_length(bytes, i, &bad);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0, bad;
    while (i < bytes.size()) {
        size_t n = valid_sequence_length(bytes, i, &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace vaxo
