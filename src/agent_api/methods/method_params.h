#pragma once
// Reading a request's parameters the way the agent methods do: a value of the wrong JSON type is
// read as absent (for texts, as the empty text).
#include <string>

#include "core/json.h"

namespace vaxo {

// The member `key` of `params` when `params` is an object that has it.
inline const Json *param(const Json &params, const char *key) {
    if (!params.is_object())
        return nullptr;
    auto found = params.find(key);
    return found == params.end() ? nullptr : &*found;
}

inline const std::string *text_param(const Json &params, const char *key) {
    const Json *value = param(params, key);
    return value && value->is_string() ? &value->get_ref<const std::string &>() : nullptr;
}

// The text of `key`, or the empty text when it is absent or not a string.
inline std::string text_or_empty(const Json &params, const char *key) {
    const std::string *text = text_param(params, key);
    return text ? *text : std::string();
}

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8: it came from a JSON reader).
inline char32_t next_code_point(const std::string &text, size_t &at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + i < text.size(); ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return code;
}

// The White_Space characters of Unicode.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text is empty or holds white space only.
inline bool only_white_space(const std::string &text) {
    for (size_t at = 0; at < text.size();)
        if (!is_unicode_space(next_code_point(text, at)))
            return false;
    return true;
}

}  // namespace vaxo
