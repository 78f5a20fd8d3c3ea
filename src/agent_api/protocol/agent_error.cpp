/*
 * make starts an error with no details, with_details answers a changed copy and leaves the
 * original as it was, and db_error gives every database failure one retryable code.
 */
#include "agent_api/protocol/agent_error.h"

namespace vaxo {

AgentMethodError AgentMethodError::make(std::string code, std::string message_key, bool retryable) {
    return AgentMethodError{std::move(code), std::move(message_key), std::nullopt, retryable};
}

AgentMethodError AgentMethodError::with_details(const Json &value) const {
    AgentMethodError copy = *this;
    copy.details = dump_compact(value);
    return copy;
}

AgentMethodError db_error() { return AgentMethodError::make("engine_unavailable", "agent.state.database", true); }

}  // namespace vaxo
