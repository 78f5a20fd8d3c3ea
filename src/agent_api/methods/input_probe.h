#pragma once
// converter.input.probe: the engine is asked what an input file inside a scope is, and its answer
// is handed to the agent unchanged. The host does no analysis of its own.
#include <cstdint>
#include <string>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

// The runtime's context with the request's scope as its root (and its file, for a file scope).
// Expired grants are removed first.
AgentResult<ReadOnlyContext> probe_context(AgentRuntime &runtime, const JsonRpcRequest &request, int64_t now);

// Confines the path in the context, runs "probe --input <path> --output <probe file>" and answers
// {"path": the path as sent, "probe": the engine's document}. The engine is ended early when the
// client socket (-1: none) hangs up.
AgentResult<JsonRpcResponse> probe(const JsonRpcRequest &request, const ReadOnlyContext &context, int client_socket);

// The method handler: probe_context, then probe.
AgentResult<JsonRpcResponse> input_probe_method(AgentRuntime &runtime, const JsonRpcRequest &request, int64_t now,
                                                int client_socket);

// "vaxo-agent-probe-<pid>-<number>.json", the number drawn from a process-wide counter from 1.
std::string next_probe_file_name();

}  // namespace vaxo
