#pragma once
// How a session answer of the account service (refresh or login exchange) is read.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vaxo {

struct SessionAnswer {
    std::string subject_id;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    int64_t lifetime_seconds = 3600;
    std::optional<std::string> refresh_token;
};

// None when the answer has no non-empty string `subject_id` at its top level (a value that is not
// an object included).
std::optional<SessionAnswer> read_session_answer(const Json &answer);

}  // namespace vaxo
