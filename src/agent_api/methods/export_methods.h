#pragma once
// The agent's account status and exports: converter.auth.status, converter.export.prepare,
// converter.export.execute and converter.export.get. Everything goes through the ExportBackend;
// these handlers add ownership, scope confinement, consent, the audit trail and the error mapping.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"

namespace vaxo {

class AgentRuntime;

// The agent error of a backend failure, by its code.
AgentMethodError export_error(const Error &failure);

AgentResult<JsonRpcResponse> auth_status_method(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> export_prepare(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> export_execute(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> export_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now);

}  // namespace vaxo
