#pragma once
// The agent's scope, plan and submission methods. Each runs on the request's connection thread
// after the router has found the session active.
#include <cstdint>
#include <optional>
#include <string>

#include "agent_api/methods/agent_records.h"
#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

class AgentRuntime;

// The plan of that id when this session created it; nothing otherwise.
AgentResult<std::optional<StoredPlan>> load_plan(AgentRuntime &runtime, const std::string &session_id,
                                                 const std::string &plan_id);

AgentResult<JsonRpcResponse> scope_open(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> plan_create(AgentRuntime &runtime, const JsonRpcRequest &request,
                                         const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> plan_preview(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> plan_approve(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t now);
AgentResult<JsonRpcResponse> job_submit(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now);

}  // namespace vaxo
