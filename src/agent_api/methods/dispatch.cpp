// AgentRuntime::dispatch: the envelope test, then the methods that change sessions (under the
// session lock), then the session check and the router for every other method. The check and the
// capabilities only read the sessions, beside the requests of other connections.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/method_router.h"
#include "agent_api/methods/session_methods.h"

namespace vaxo {

namespace {

AgentMethodError session_state_unavailable() {
    return AgentMethodError::make("session_expired", "agent.session.state_unavailable", true);
}

bool answered_under_session_lock(std::string_view method) {
    return method == "system.hello" || method == "session.open" || method == "session.resume" ||
           method == "session.close";
}

}  // namespace

AgentResult<JsonRpcResponse> AgentRuntime::dispatch(const JsonRpcRequest &request, int64_t now, int client_socket) {
    if (request.validate_envelope().is_error())
        return AgentMethodError::make("protocol_incompatible", "agent.protocol.invalid_request", false);
    const Json &params = request.params;

    if (answered_under_session_lock(request.method)) {
        // Drawn before the lock, so a failing random source never consumes a challenge.
        Result<std::string> resume_token = make_error("not drawn");
        if (request.method == "session.open")
            resume_token = new_opaque_id("resume");
        auto answered = m_sessions.with_locked([&](SessionRegistry &registry) -> AgentResult<JsonRpcResponse> {
            AgentResult<Json> result = AgentMethodError{};
            if (request.method == "system.hello") {
                result = system_hello(params);
            } else if (request.method == "session.open") {
                result = session_open(params, registry, now, resume_token);
            } else if (request.method == "session.resume") {
                result = session_resume(params, registry, now);
            } else {
                result = session_close(params, registry, now);
            }
            if (result.is_error())
                return result.release_error();
            return JsonRpcResponse::make(request.id, result.release_value());
        });
        if (answered.is_error())
            return session_state_unavailable();
        return answered.release_value();
    }

    auto checked = m_sessions.with_shared(
        [&](const SessionRegistry &registry) { return require_session(params, registry, now); });
    if (checked.is_error())
        return session_state_unavailable();
    AgentResult<std::string> session_id = checked.release_value();
    if (session_id.is_error())
        return session_id.release_error();
    if (request.method == "converter.capabilities.get")
        return JsonRpcResponse::with_result_text(request.id, m_capabilities_text);
    return dispatch_agent(*this, request, session_id.value(), now, client_socket);
}

}  // namespace vaxo
