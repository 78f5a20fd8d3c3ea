/*
 * Reads typed values from the argument object and turns each refusal into argument_error text.
 * required treats JSON null like a missing key; present does not. When the arguments are not an
 * object, every key reads as missing. The mandatory readers tell a missing key ("missing required
 * key") from a null value (a type error against null). The optional readers return none for both.
 */
#include "shell/command_args.h"

namespace vaxo {

std::string CommandArgs::argument_error(const char *key, const std::string &message) const {
    // For key job_id on command prepare with message "missing required key job_id", it gives
    // "invalid args `job_id` for command `prepare`: missing required key job_id".
    return "invalid args `" + std::string(key) + "` for command `" + m_command + "`: " + message;
}

std::string CommandArgs::missing_text(const char *key) { return "missing required key " + std::string(key); }

const Json *CommandArgs::required(const char *key) const {
    if (!m_args.is_object())
        return nullptr;
    auto found = m_args.find(key);
    if (found == m_args.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json *CommandArgs::present(const char *key) const {
    if (!m_args.is_object())
        return nullptr;
    auto found = m_args.find(key);
    return found == m_args.end() ? nullptr : &*found;
}

namespace {
// A missing key and a null value read alike: both say what was expected.
const Json kNull;
}  // namespace

Result<std::string> CommandArgs::text(const char *key) const {
    const Json *value = required(key);
    if (!value) {
        // required returned nullptr, so the key is either absent or null; only a null value is
        // reported as a wrong type.
        bool present = m_args.is_object() && m_args.contains(key);
        return make_error(argument_error(key, present ? invalid_type_error(kNull, "a string") : missing_text(key)));
    }
    if (!value->is_string())
        return make_error(argument_error(key, invalid_type_error(*value, "a string")));
    return value->get<std::string>();
}

Result<bool> CommandArgs::boolean(const char *key) const {
    const Json *value = required(key);
    if (!value) {
        bool present = m_args.is_object() && m_args.contains(key);
        return make_error(argument_error(key, present ? invalid_type_error(kNull, "a boolean") : missing_text(key)));
    }
    if (!value->is_boolean())
        return make_error(argument_error(key, invalid_type_error(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::optional<int64_t>> CommandArgs::optional_integer(const char *key) const {
    const Json *value = required(key);
    if (!value)
        return std::optional<int64_t>();
    // A non-null value that json_as_i64 refuses fails with a type error naming i64, rather than
    // reading as none.
    auto number = json_as_i64(*value);
    if (!number)
        return make_error(argument_error(key, invalid_type_error(*value, "i64")));
    return std::optional<int64_t>(*number);
}

Result<std::optional<std::string>> CommandArgs::optional_text(const char *key) const {
    const Json *value = required(key);
    if (!value)
        return std::optional<std::string>();
    if (!value->is_string())
        return make_error(argument_error(key, invalid_type_error(*value, "a string")));
    return std::optional<std::string>(value->get<std::string>());
}

Result<std::vector<std::string>> CommandArgs::text_list(const char *key) const {
    const Json *value = required(key);
    if (!value) {
        bool present = m_args.is_object() && m_args.contains(key);
        return make_error(argument_error(key, present ? invalid_type_error(kNull, "a sequence") : missing_text(key)));
    }
    if (!value->is_array())
        return make_error(argument_error(key, invalid_type_error(*value, "a sequence")));
    std::vector<std::string> items;
    // The first non-string item fails the whole list; an empty array gives an empty vector.
    for (const Json &item : *value) {
        if (!item.is_string())
            return make_error(argument_error(key, invalid_type_error(item, "a string")));
        items.push_back(item.get<std::string>());
    }
    return items;
}

}  // namespace vaxo
