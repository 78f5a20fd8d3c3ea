#pragma once
// Bodies of the agent panel's host commands and the launcher of the sibling agent application.
#include <string>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/tickets.h"
#include "core/result.h"

namespace vaxo {

// {"max_frame_bytes","protocol_version","server_product_id","socket_path","transport"}.
std::string agent_connection_info();

Result<ScopeTicket> agent_scope_open(AgentRuntime &runtime, const std::string &path);
// The path itself when it is an existing directory, else its parent directory.
Result<ScopeTicket> agent_output_scope_open(AgentRuntime &runtime, const std::string &path);

inline constexpr const char *kZephelNotFoundText =
    "未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 ";

// QUILLON_EXECUTABLE, then QUILLON_APP_PATH, then xdg-open on the deep link.
Status launch_zephel(const std::string &deep_link);

}  // namespace vaxo
