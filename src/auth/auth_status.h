#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vaxo {

// The account status given to the page and the agent.
struct AuthStatus {
    bool authenticated = false;
    std::optional<std::string> subject_id;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    std::optional<int64_t> expires_at;
};

// Compact JSON, members in declared order, absent values as null.
OrderedJson auth_status_to_json(const AuthStatus &status);
std::string auth_status_to_compact_json(const AuthStatus &status);

}  // namespace vaxo
