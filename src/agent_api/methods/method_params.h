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

}  // namespace vaxo
