#pragma once
// The agent socket server. This build has no socket protocol: start answers why.
#include <memory>
#include <string>

#include "core/result.h"

namespace vaxo {
class AgentRuntime;
}

namespace vaxo::agent_api::server {

// <temporary directory>/redovovaziviz/agent-v1.sock; the temporary directory is TMPDIR, else
// XDG_RUNTIME_DIR, else /tmp (a variable that is empty or not absolute counts as unset).
// Creates nothing.
std::string socket_path();

// Answers the socket path, or why the server is not listening.
Result<std::string> start(std::shared_ptr<AgentRuntime> runtime);

}  // namespace vaxo::agent_api::server
