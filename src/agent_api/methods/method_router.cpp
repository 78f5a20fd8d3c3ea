#include "agent_api/methods/method_router.h"

#include <utility>

namespace vaxo {

namespace {

// Session-bound methods and their handlers. A method of the protocol's table that is missing here
// is answered as unavailable.
constexpr std::pair<std::string_view, AgentHandler> kHandlers[] = {
    {"", nullptr},
};

}  // namespace

AgentHandler find_agent_handler(std::string_view method) {
    for (const auto &[name, handler] : kHandlers)
        if (handler && name == method)
            return handler;
    return nullptr;
}

AgentResult<JsonRpcResponse> dispatch_agent(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now) {
    AgentHandler handler = find_agent_handler(request.method);
    if (!handler)
        return AgentMethodError::make("capability_unavailable", "agent.method.unavailable", false);
    return handler(runtime, request, session_id, now);
}

}  // namespace vaxo
