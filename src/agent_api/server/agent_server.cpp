#include "agent_api/server/agent_server.h"

#include <cstdlib>

#include "core/paths.h"

namespace vaxo::agent_api::server {

std::string socket_path() {
    std::string base = "/tmp";
    if (const char *tmp = std::getenv("TMPDIR"))
        base = tmp;
    else if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        base = runtime;
    return join_path(join_path(base, "redovovaziviz"), "agent-v1.sock");
}

Result<std::string> start(std::shared_ptr<AgentRuntime>) {
    return make_error("the agent socket server is not available in this build");
}

}  // namespace vaxo::agent_api::server
