#pragma once
// The one shared object behind the local agent interface: the engine manifest and paths, the
// session registry, the scope grants, the job and export backends, the agent's records (in the job
// store, through its one access: a file has one writer) and the event subscriptions. Each mutable
// field has its own lock; none is held while a backend, the engine or another lock is used.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_api/methods/agent_records.h"
#include "agent_api/methods/event_subscription.h"
#include "agent_api/methods/export_backend.h"
#include "agent_api/methods/job_backend.h"
#include "agent_api/methods/scope_beneath.h"
#include "agent_api/methods/scope_grants.h"
#include "agent_api/methods/session_registry.h"
#include "agent_api/methods/tickets.h"
#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/guarded.h"
#include "core/shared_guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "jobs/blocking_runs.h"
#include "jobs/job_service.h"

namespace vaxo {

inline constexpr const char *kProtocolVersion = "1.0";
inline constexpr const char *kHostProductId = "com.vaxo.converter";
// The sibling agent application's bundle identifier: the only peer admitted.
inline constexpr const char *kSiblingProductId = "com.quillon.zephel";

// Engine path, confinement root and the engine manifest read once at start-up.
struct ReadOnlyContext {
    Json manifest;
    std::string engine_path;
    std::string root;
    std::string root_label = "workspace";
    std::optional<std::string> file;
    int probe_limit_ms = 30'000;  // an input probe's engine is ended past it
    std::shared_ptr<const UniqueFd> root_fd;  // a granted root, held open: paths are confined beneath it
};

using ManifestRunner = std::function<EngineManifest(const std::string &engine_path)>;

class AgentRuntime {
public:
    // Creates the agent tables in the job service's store (through its access: a file has one
    // writer), trims the audit trail and reads the engine manifest once. `run_manifest` runs the
    // engine for it (engine_manifest_blocking, 30 s limit, when empty).
    static Result<std::shared_ptr<AgentRuntime>> with_backend(const std::string &engine_path, const std::string &root,
                                                             const JobService &jobs,
                                                             std::shared_ptr<JobBackend> job_backend,
                                                             const ManifestRunner &run_manifest = {});

    Status attach_export_backend(std::shared_ptr<ExportBackend> backend);

    // Every request read from a connection, with the request time in whole Unix seconds and the
    // socket it came by (-1: none), which a long request watches to stop once its client has gone.
    AgentResult<JsonRpcResponse> dispatch(const JsonRpcRequest &request, int64_t now, int client_socket = -1);

    // Host-side operations for the window: failures are plain texts.
    Result<ScopeTicket> open_scope(const std::string &path, int64_t now);
    Result<PairingTicket> issue_pairing(int64_t now);
    // "waiting", "connected" or "ended" (SessionRegistry::pairing_state).
    Result<std::string> pairing_state(const std::string &challenge_id, int64_t now);
    // Reads the clock itself.
    Result<std::vector<Json>> pending_approvals();
    Result<Json> decide_plan(const std::string &plan_id, const std::string &decision, int64_t now);

    // Appends one row to the audit trail, as a write of its own.
    AgentResult<void> audit(const std::string &session_id, const std::string &method,
                            const std::optional<std::string> &object_id, const Json &summary);
    // An opaque identifier from the runtime's random source.
    Result<std::string> new_opaque_id(std::string_view prefix) const;

    const ReadOnlyContext &context() const { return m_context; }
    SharedGuarded<SessionRegistry> &sessions() { return m_sessions; }
    Guarded<ScopeMap> &scopes() { return m_scopes; }
    const std::shared_ptr<JobBackend> &job_backend() const { return m_job_backend; }
    std::shared_ptr<ExportBackend> export_backend();
    AgentRecords &records() { return m_records; }
    Guarded<SubscriptionMap> &subscriptions() { return m_subscriptions; }

    // Tests replace the random source to see its failure.
    void set_random_source(RandomFill fill) { m_random = std::move(fill); }
    // Whole Unix seconds for the steps that read the clock themselves (plans, approvals,
    // submissions); tests set a clock of their own before the runtime serves requests.
    int64_t clock_now() const;
    void set_clock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    AgentRuntime(ReadOnlyContext context, std::shared_ptr<JobBackend> job_backend, AgentRecords records);

private:
    ReadOnlyContext m_context;
    // Read by every session-bound request, changed by pairing, open, resume and close.
    SharedGuarded<SessionRegistry> m_sessions{"pairing state is poisoned"};
    Guarded<ScopeMap> m_scopes{"scope state is poisoned"};
    std::shared_ptr<JobBackend> m_job_backend;
    Guarded<std::shared_ptr<ExportBackend>> m_export_backend{"export backend state is poisoned"};
    AgentRecords m_records;
    Guarded<SubscriptionMap> m_subscriptions{"event subscription state is poisoned"};
    RandomFill m_random;
    std::function<int64_t()> m_clock;
    // The capabilities result never changes: written once.
    std::shared_ptr<const std::string> m_capabilities_text;
};

// The manifest kept when the engine cannot be run or prints no single JSON value.
Json unavailable_engine_manifest();

}  // namespace vaxo
