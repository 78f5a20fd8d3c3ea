/*
 * Unicode helpers over ICU: lower-casing through UTF-16, a letter-or-number test, and trimming of
 * White_Space. Each text function first repairs its input with lossy_utf8, and on any ICU failure
 * it returns that repaired text unchanged.
 */
#include "core/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/utf8.h"

namespace vaxo {

std::string unicode_lower(std::string_view text) {
    std::string valid = lossy_utf8(text);
    if (valid.empty())
        return valid;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    // A first call with no buffer only measures the length and leaves a buffer-overflow status,
    // hence the reset on the next line; each conversion below follows the same measure-then-fill
    // pattern.
    u_strFromUTF8(nullptr, 0, &length16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    status = U_ZERO_ERROR;
    // The one extra unit leaves room for the terminator that ICU writes.
    std::vector<UChar> utf16(static_cast<size_t>(length16) + 1);
    u_strFromUTF8(utf16.data(), length16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status))
        return valid;

    status = U_ZERO_ERROR;
    // The empty locale name selects the root case rules, so no language-specific mapping applies.
    int32_t lowered_length = u_strToLower(nullptr, 0, utf16.data(), length16, "", &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> lowered(static_cast<size_t>(lowered_length) + 1);
    u_strToLower(lowered.data(), lowered_length + 1, utf16.data(), length16, "", &status);
    if (U_FAILURE(status))
        return valid;

    status = U_ZERO_ERROR;
    int32_t length8 = 0;
    u_strToUTF8(nullptr, 0, &length8, lowered.data(), lowered_length, &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<size_t>(length8) + 1, '\0');
    u_strToUTF8(out.data(), length8 + 1, nullptr, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status))
        return valid;
    // Drops the extra byte that was kept for the terminator.
    out.resize(static_cast<size_t>(length8));
    return out;
}

bool is_letter_or_number(char32_t code_point) {
    UChar32 c = static_cast<UChar32>(code_point);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    int8_t category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string trim_unicode_space(std::string_view text) {
    std::string valid = lossy_utf8(text);
    const auto *bytes = reinterpret_cast<const uint8_t *>(valid.data());
    int32_t length = static_cast<int32_t>(valid.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        // A negative c marks a malformed sequence; trimming stops there, as it does at any
        // non-space.
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // Steps back one code point, never past start, so the two scans cannot overlap.
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            break;
        end = previous;
    }
    return valid.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace vaxo
