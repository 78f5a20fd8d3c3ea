#pragma once
// The agent's scope, plan and submission methods. Each runs on the request's connection thread
// after the router has found the session active.
#include <cstdint>
#include <optional>
#include <string>

#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/input_confinement.h"

namespace vaxo {

class AgentRuntime;

inline constexpr int64_t kApprovalLifetimeSeconds = 900;

// A plan stored before plans held their input to the object found when they were made can be
// neither approved nor submitted: the agent is told to create it again.
inline constexpr const char *kPlanAgainKey = "agent.plan.create_again";
inline constexpr const char *kPlanAgainText = "that plan was made by an earlier version and cannot be approved; the agent must create it again";

// A stored plan as its session reads it.
struct StoredPlan {
    Json request;
    std::string digest;
    std::string status;
    // The object its input was when the plan was made; none for a plan made before that was kept.
    std::optional<InputConfinement> confinement;
};

// The plan of that id when this session created it; nothing otherwise.
AgentResult<std::optional<StoredPlan>> load_plan(AgentRuntime &runtime, const std::string &session_id,
                                                 const std::string &plan_id);
// The same read on a connection the caller already holds, so that it can be part of the caller's
// write transaction.
Result<std::optional<StoredPlan>> read_plan(Database &db, const std::string &session_id, const std::string &plan_id);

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
