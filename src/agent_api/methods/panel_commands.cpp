#include "agent_api/methods/panel_commands.h"

#include <pthread.h>

#include <cstdlib>
#include <thread>

#include "agent_api/server/agent_server.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

std::string agent_connection_info() {
    Json info{{"max_frame_bytes", 1048576},
              {"protocol_version", "1.0"},
              {"server_product_id", "com.vaxo.converter"},
              {"socket_path", lossy_utf8(agent_api::server::socket_path())},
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

namespace {

// Started with its streams on the null device and not waited for.
Status start_detached(const std::string &program, const std::string &deep_link) {
    SpawnOptions options;
    options.program = program;
    options.args = {deep_link};
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    auto child = ChildProcess::spawn(options);
    if (child.is_error())
        return make_error(child.error());
    // Reaped by a thread of its own so it never lingers as a zombie; the caller does not wait.
    std::thread([process = child.release_value()]() mutable {
        pthread_setname_np(pthread_self(), "vaxo-zephel");
        (void)process.wait();
    }).detach();
    return {};
}

std::optional<std::string> env_value(const char *name) {
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Status launch_zephel(const std::string &deep_link) {
    for (const char *variable : {"QUILLON_EXECUTABLE", "QUILLON_APP_PATH"}) {
        auto program = env_value(variable);
        if (!program || !is_regular_file(*program))
            continue;
        Status started = start_detached(*program, deep_link);
        if (started.is_error())
            return make_error("启动泽斐智能体失败: " + started.error());
        return {};
    }
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {deep_link};
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    if (auto child = ChildProcess::spawn(options); child.ok()) {
        auto status = child->wait();
        if (status.ok() && status->success())
            return {};
    }
    return make_error(kZephelNotFoundText + deep_link);
}

}  // namespace vaxo
