#pragma once
// Readers of a command's top-level arguments. Every failure is the argument error that names the
// command and the key and carries the reader's message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

class CommandArgs {
public:
    CommandArgs(std::string command, const Json &args) : m_command(std::move(command)), m_args(args) {}

    Result<std::string> text(const char *key) const;
    Result<bool> boolean(const char *key) const;
    // Missing or null: none.
    Result<std::optional<int64_t>> optional_integer(const char *key) const;
    Result<std::optional<std::string>> optional_text(const char *key) const;
    Result<std::vector<std::string>> text_list(const char *key) const;

    // A record read by its own reader (which answers its own message on refusal).
    template <typename Reader>
    auto record(const char *key, Reader &&reader) const -> decltype(reader(std::declval<const Json &>())) {
        const Json *value = present(key);
        if (!value)
            return make_error(argument_error(key, missing_text(key)));
        auto read = reader(*value);
        if (read.is_error())
            return make_error(argument_error(key, read.error()));
        return read;
    }

    std::string argument_error(const char *key, const std::string &message) const;

private:
    // The value under key, or nullptr when the key is missing or holds JSON null.
    const Json *required(const char *key) const;
    // The value under key (JSON null included), or nullptr when the key is missing.
    const Json *present(const char *key) const;
    static std::string missing_text(const char *key);

    std::string m_command;
    const Json &m_args;
};

}  // namespace vaxo
