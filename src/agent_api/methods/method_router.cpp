/*
 * Maps the name of a session-bound method to its handler and calls it with the arguments that
 * handler's kind takes. The table is built once on first use. A lookup answers a variant:
 * monostate when the name is absent, a plain handler that is given the session id, or a watching
 * handler that is given the client's socket instead. dispatch_agent chooses only by the
 * alternative the variant holds and adds no checks of its own.
 */
#include "agent_api/methods/method_router.h"

#include <map>

#include "agent_api/methods/event_methods.h"
#include "agent_api/methods/export_methods.h"
#include "agent_api/methods/input_probe.h"
#include "agent_api/methods/job_methods.h"
#include "agent_api/methods/report_methods.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

// The session-bound methods this build serves, by name. A method of the protocol's table that is
// not listed is answered as unavailable.
const std::map<std::string_view, AnyAgentHandler> &handlers() {
    // A function-local static is initialised once, and that initialisation is thread-safe. Its
    // keys are views of string literals, which live for the whole program, so they never dangle.
    static const std::map<std::string_view, AnyAgentHandler> table{
        {"converter.job.get", job_get},
        {"converter.job.list", job_list},
        {"converter.job.cancel", job_cancel},
        {"converter.job.retry", job_retry},
        {"events.subscribe", events_subscribe},
        {"events.next", events_next},
        {"events.unsubscribe", events_unsubscribe},
        {"converter.report.get", report_get},
        {"converter.artifact.get", artifact_get},
        {"converter.scope.open", scope_open},
        {"converter.plan.create", plan_create},
        {"converter.plan.preview", plan_preview},
        {"converter.plan.approve", plan_approve},
        {"converter.job.submit", job_submit},
        {"converter.input.probe", input_probe_method},
        {"converter.auth.status", auth_status_method},
        {"converter.export.prepare", export_prepare},
        {"converter.export.execute", export_execute},
        {"converter.export.get", export_get},
    };
    return table;
}

}  // namespace

AnyAgentHandler find_agent_handler(std::string_view method) {
    auto found = handlers().find(method);
    // A default-constructed variant holds its first alternative, monostate, so a name that is not
    // in the table ends in the unavailable answer below.
    return found == handlers().end() ? AnyAgentHandler{} : found->second;
}

AgentResult<JsonRpcResponse> dispatch_agent(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now, int client_socket) {
    AnyAgentHandler handler = find_agent_handler(request.method);
    // The two kinds take different arguments: a plain handler gets the session id, while a
    // watching handler gets no session id but does get the client socket.
    if (auto *plain = std::get_if<AgentHandler>(&handler))
        return (*plain)(runtime, request, session_id, now);
    if (auto *watching = std::get_if<WatchingHandler>(&handler))
        return (*watching)(runtime, request, now, client_socket);
    // This is reached only when the variant holds monostate.
    return AgentMethodError::make("capability_unavailable", "agent.method.unavailable", false);
}

}  // namespace vaxo
