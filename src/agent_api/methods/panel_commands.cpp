/*
 * Host-side command bodies: one builds the compact JSON an agent needs to connect, and two open
 * scopes through the runtime at the current time. The output variant first reduces a path that is
 * not an existing directory to its parent folder.
 */
#include "agent_api/methods/panel_commands.h"

#include "agent_api/endpoint/socket_location.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

std::string agent_connection_info() {
    Json info{{"max_frame_bytes", kMaxFrameBytes},
              {"protocol_version", "1.0"},
              {"server_product_id", "com.vaxo.converter"},
              {"socket_path", lossy_utf8(agent_api::socket_path())},
              {"transport", "unix_domain_socket"}};
    return dump_compact(info);
}

Result<ScopeTicket> agent_scope_open(AgentRuntime &runtime, const std::string &path) {
    return runtime.open_scope(path, now());
}

Result<ScopeTicket> agent_output_scope_open(AgentRuntime &runtime, const std::string &path) {
    std::string folder = path;
    if (!is_directory(path)) {
        // The path without its last component (trailing separators ignored); a bare name
        // leaves the empty path, which the grant then refuses.
        size_t end = path.find_last_not_of('/');
        if (end == std::string::npos)
            return make_error("output path has no parent directory");
        size_t slash = path.rfind('/', end);
        if (slash == std::string::npos)
            folder.clear();
        else
            folder = path.substr(0, slash == 0 ? 1 : slash);
    }
    return runtime.open_scope(lossy_utf8(folder), now());
}

}  // namespace vaxo
