#pragma once
// The failure of every agent operation: a snake_case code, a dotted message key, a retryable
// flag and optional details. It travels to the agent as an error reply with the code -32000.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

struct AgentMethodError {
    std::string code;
    std::string message_key;
    std::optional<std::string> details;  // compact JSON text, keys sorted
    bool retryable = false;

    static AgentMethodError make(std::string code, std::string message_key, bool retryable);
    // The same error with `details` set to the compact text of `value` (replacing earlier details).
    AgentMethodError with_details(const Json &value) const;

    bool operator==(const AgentMethodError &) const = default;
};

// Any failure of the agent database: the database's own message never reaches the agent.
AgentMethodError db_error();

// Either a value or an AgentMethodError.
template <typename T>
using AgentResult = Result<T, AgentMethodError>;

}  // namespace vaxo
