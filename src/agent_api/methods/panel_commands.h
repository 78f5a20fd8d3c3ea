#pragma once
// Bodies of the agent panel's host commands and the launcher of the sibling agent application.
#include <string>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/tickets.h"
#include "agent_api/methods/zephel_launcher.h"
#include "core/result.h"

namespace vaxo {

// {"max_frame_bytes","protocol_version","server_product_id","socket_path","transport"}.
std::string agent_connection_info();

Result<ScopeTicket> agent_scope_open(AgentRuntime &runtime, const std::string &path);
// The path itself when it is an existing directory, else its parent directory.
Result<ScopeTicket> agent_output_scope_open(AgentRuntime &runtime, const std::string &path);

}  // namespace vaxo
