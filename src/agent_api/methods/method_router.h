#pragma once
// The router of the session-bound methods: dispatch has tested the envelope and found the session
// active, and released the session lock, before a handler runs.
#include <cstdint>
#include <string>
#include <variant>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

class AgentRuntime;

using AgentHandler = AgentResult<JsonRpcResponse> (*)(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                      const std::string &session_id, int64_t now);
// A method that may run long is handed its client's socket (-1: none) to watch, so that it stops
// its work once the client has gone.
using WatchingHandler = AgentResult<JsonRpcResponse> (*)(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                         int64_t now, int client_socket);
using AnyAgentHandler = std::variant<std::monostate, AgentHandler, WatchingHandler>;

// The handler of a session-bound method, or none (monostate) when this build does not serve it.
AnyAgentHandler find_agent_handler(std::string_view method);

// Runs the method's handler; a method without one answers capability_unavailable /
// agent.method.unavailable (not retryable).
AgentResult<JsonRpcResponse> dispatch_agent(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now, int client_socket);

}  // namespace vaxo
