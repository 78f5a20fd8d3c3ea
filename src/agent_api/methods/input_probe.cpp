#include "agent_api/methods/input_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent_api/endpoint/socket_location.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/scope_paths.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

std::atomic<uint64_t> g_next_probe{1};

AgentMethodError scope_denied(const char *key, bool retryable = false) {
    return AgentMethodError::make("scope_denied", key, retryable);
}

// The temporary directory the agent socket lives under.
std::string temporary_directory() { return parent_dir(parent_dir(agent_api::socket_path())); }

// A directory of its own for one probe file, made by mkdtemp (fresh name, mode 0700), so the file
// name is nobody else's to take or to point elsewhere. Removed with the file after reading.
class ProbeSpace {
public:
    static Result<ProbeSpace> create(const std::string &file_name) {
        std::string pattern = join_path(temporary_directory(), "vaxo-agent-probe-XXXXXX");
        if (!::mkdtemp(pattern.data()))
            return make_error("create probe directory: " + std::string(strerror(errno)));
        ProbeSpace space(pattern, join_path(pattern, file_name));
        // Claimed now, exclusively and without following a link; the engine writes into it.
        int fd = ::open(space.m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return make_error("create probe file: " + std::string(strerror(errno)));
        ::close(fd);
        return space;
    }
    ProbeSpace(ProbeSpace &&other) noexcept : m_dir(std::move(other.m_dir)), m_file(std::move(other.m_file)) {
        other.m_dir.clear();
    }
    ProbeSpace(const ProbeSpace &) = delete;
    ~ProbeSpace() {
        if (m_dir.empty())
            return;
        // The file, and the name an input handed as its granted folder was given beside it.
        ignore_failure(remove_tree(m_dir), "a folder of a probe left behind names nothing outside it; the temporary directory's own clean-up takes it");
    }
    const std::string &file() const { return m_file; }
    const std::string &dir() const { return m_dir; }

    // The file's text when it is a readable regular file of at most `limit` bytes holding valid
    // UTF-8; none otherwise (`too_large` tells the size was the reason).
    std::optional<std::string> read_text(size_t limit, bool &too_large) const {
        auto bytes = read_regular_file_no_follow(m_file, limit);
        too_large = bytes.is_error() && bytes.failure().code == kFileTooLargeCode;
        if (bytes.is_error() || !is_valid_utf8(*bytes))
            return std::nullopt;
        return bytes.release_value();
    }

private:
    ProbeSpace(std::string dir, std::string file) : m_dir(std::move(dir)), m_file(std::move(file)) {}
    std::string m_dir;
    std::string m_file;
};

enum class ProbeEnd { Exited, TimedOut, PeerGone };

// Waits for the engine to end, at most `limit_ms`, and no longer than the connection that asked
// for the probe stays open (a peer that has gone entirely hangs the socket up; one that only
// stopped writing still waits for its answer).
ProbeEnd wait_for_probe(ChildProcess &child, int connection, int limit_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return ProbeEnd::TimedOut;
        pollfd watched[2] = {{child.exit_descriptor(), POLLIN, 0}, {connection, 0, 0}};
        int got = ::poll(watched, connection >= 0 ? 2 : 1, static_cast<int>(left));
        if (got < 0 && errno != EINTR)
            return ProbeEnd::Exited;  // the wait below still reaps it
        if (got > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            return ProbeEnd::Exited;
        if (got > 0 && (watched[1].revents & (POLLHUP | POLLERR)))
            return ProbeEnd::PeerGone;
    }
}

}  // namespace

std::string next_probe_file_name() {
    uint64_t number = g_next_probe.fetch_add(1);
    return "vaxo-agent-probe-" + std::to_string(::getpid()) + "-" + std::to_string(number) + ".json";
}

AgentResult<ReadOnlyContext> probe_context(AgentRuntime &runtime, const JsonRpcRequest &request, int64_t now) {
    const std::string *scope_id = text_param(request.params, "scope_id");
    if (!scope_id)
        return scope_denied("agent.scope.unknown");
    auto grant = runtime.scopes().with_locked([&](ScopeMap &map) -> std::optional<ScopeGrant> {
        std::erase_if(map, [&](const auto &entry) { return entry.second.expires_at < now; });
        auto found = map.find(*scope_id);
        if (found == map.end())
            return std::nullopt;
        return found->second;
    });
    if (grant.is_error())
        return scope_denied("agent.scope.state_unavailable", true);
    if (!grant.value())
        return scope_denied("agent.scope.unknown");
    ReadOnlyContext context = runtime.context();
    context.root = grant.value()->root;
    context.root_label = *scope_id;
    context.file = grant.value()->file;
    context.root_fd = grant.value()->root_fd;
    return context;
}

AgentResult<JsonRpcResponse> probe(const JsonRpcRequest &request, const ReadOnlyContext &context, int client_socket) {
    const std::string *scope_id = text_param(request.params, "scope_id");
    if (!scope_id || *scope_id != context.root_label)
        return scope_denied("agent.scope.unknown");
    const std::string *path = text_param(request.params, "path");
    if (!path)
        return scope_denied("agent.input.path_missing");
    std::string input = TRY(scoped_path(context.root, *path));
    if (context.file && !path_equals(input, *context.file))
        return scope_denied("agent.scope.path_not_granted");
    if (context.root_fd && (!root_still_at(context.root_fd->get(), context.root) ||
                            !reachable_beneath(context.root_fd->get(), context.root, input, false)))
        return scope_denied("agent.scope.root_unavailable");

    const AgentMethodError start_failed =
        AgentMethodError::make("engine_unavailable", "agent.engine.probe_start_failed", true);
    auto space = ProbeSpace::create(next_probe_file_name());
    if (space.is_error())
        return start_failed;

    SpawnOptions options;
    options.program = context.engine_path;
    options.args = {"probe", "--input", input, "--output", space->file()};
    // Its streams are of no use to the agent and never passed on.
    options.stdin_spec.mode = options.stdout_spec.mode = options.stderr_spec.mode = StdioMode::Null;
    options.tie_to_host = true;  // this thread waits for it
    // As for a job: the engine reads the object just checked, through a descriptor held from that
    // look, and nothing outside the granted folder.
    std::optional<ConfinedEngine> confined;
    if (context.root_fd) {
        auto confinement = confinement_of(context.root_fd->get(), context.root, input);
        auto prepared = confinement.ok() ? confine_engine(*confinement, input, space->dir(), context.engine_path)
                                         : Result<ConfinedEngine>(confinement.failure());
        if (prepared.is_error())
            return prepared.failure().code == kInputChangedCode ? input_changed() : start_failed;
        confined = prepared.release_value();
        options.args[2] = confined->names.engine_input;
        options.passed_descriptors = {confined->input.handed.get()};
        options.read_limit = confined->read_limit ? confined->read_limit->get() : -1;
    }
    auto child = ChildProcess::spawn(options);
    confined.reset();  // the engine holds its own copies
    if (child.is_error())
        return start_failed;
    ProbeEnd end = child->exit_descriptor() >= 0
                       ? wait_for_probe(*child, client_socket, context.probe_limit_ms)
                       : ProbeEnd::Exited;
    if (end != ProbeEnd::Exited) {
        ignore_failure(child->kill(), "a probe that has just ended cannot be killed; the wait reaps it either way");
        ignore_failure(child->wait(), "only reaps the stopped probe");
        return AgentMethodError::make("engine_unavailable", "agent.engine.probe_timeout", true);
    }
    auto status = child->wait();
    if (status.is_error())
        return start_failed;

    // The document goes back in one reply line, which is held to the size of a request line.
    bool too_large = false;
    std::optional<std::string> text = space->read_text(kMaxFrameBytes, too_large);
    if (too_large)
        return AgentMethodError::make("capability_unavailable", "agent.engine.probe_too_large", false);
    std::optional<Json> document = text ? try_parse_json(*text) : std::nullopt;
    if (status->success()) {
        if (!document)
            return AgentMethodError::make("engine_unavailable", "agent.engine.invalid_probe", true);
        return JsonRpcResponse::make(request.id, Json{{"path", *path}, {"probe", std::move(*document)}});
    }
    AgentMethodError failed = AgentMethodError::make("capability_unavailable", "agent.input.probe_failed", false);
    if (document)
        return failed.with_details(Json{{"probe", std::move(*document)}});
    return failed;
}

AgentResult<JsonRpcResponse> input_probe_method(AgentRuntime &runtime, const JsonRpcRequest &request, int64_t now,
                                                int client_socket) {
    ReadOnlyContext context = TRY(probe_context(runtime, request, now));
    return probe(request, context, client_socket);
}

}  // namespace vaxo
