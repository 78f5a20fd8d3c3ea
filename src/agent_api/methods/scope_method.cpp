// converter.scope.open: the agent opens a scope with its consent; the grant itself is the
// runtime's open_scope, whose failure texts never reach the agent.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

// Paths longer than 4096 bytes are refused before any file-system call is made.
constexpr size_t kMaxScopePathBytes = 4096;

AgentMethodError denied(const char *key) { return AgentMethodError::make("scope_denied", key, false); }

}  // namespace

AgentResult<JsonRpcResponse> scope_open(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t now) {
    const Json *consent = param(request.params, "consent");
    // Consent must be the JSON boolean true; a missing member, a string such as "true" and false
    // are all refused alike.
    if (!consent || !consent->is_boolean() || !consent->get<bool>())
        return denied("agent.scope.consent_required");
    std::string path = text_or_empty(request.params, "path");
    // Blank or all-white-space paths are refused here rather than being handed on to the grant.
    if (path.size() > kMaxScopePathBytes || only_white_space(path))
        return denied("agent.scope.path_invalid");
    auto ticket = runtime.open_scope(path, now);
    if (ticket.is_error())
        return denied("agent.scope.open_failed");
    // The audit records only the path's final name, not the full path; a failing audit fails the
    // request after the grant has already been stored.
    TRY(runtime.audit(session_id, "converter.scope.open", ticket->scope_id,
                            Json{{"path_name", file_name_of(path)}}));
    return JsonRpcResponse::make(request.id, Json{{"expires_at", ticket->expires_at}, {"scope_id", ticket->scope_id}});
}

}  // namespace vaxo
