#pragma once
// The router of the session-bound methods: dispatch has tested the envelope and found the session
// active, and released the session lock, before a handler runs.
#include <cstdint>
#include <string>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

class AgentRuntime;

using AgentHandler = AgentResult<JsonRpcResponse> (*)(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                      const std::string &session_id, int64_t now);

// The handler of a session-bound method, or none when this build does not serve it.
AgentHandler find_agent_handler(std::string_view method);

// Runs the method's handler; a method without one answers capability_unavailable /
// agent.method.unavailable (not retryable).
AgentResult<JsonRpcResponse> dispatch_agent(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now);

}  // namespace vaxo
