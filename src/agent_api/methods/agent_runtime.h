#pragma once
// The one shared object behind the local agent interface. This build holds the engine manifest,
// the agent tables, the scope grants and the two backends; pairing, plans and the socket
// protocol are not part of it yet.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_api/methods/export_backend.h"
#include "agent_api/methods/job_backend.h"
#include "agent_api/methods/scope_grants.h"
#include "agent_api/methods/tickets.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sqlite.h"
#include "jobs/blocking_runs.h"

namespace vaxo {

// Engine path, confinement root and the engine manifest read once at start-up.
struct ReadOnlyContext {
    Json manifest;
    std::string engine_path;
    std::string root;
    std::string root_label = "workspace";
    std::optional<std::string> file;
};

using ManifestRunner = std::function<EngineManifest(const std::string &engine_path)>;

class AgentRuntime {
public:
    // `run_manifest` runs the engine for its manifest (engine_manifest_blocking when empty).
    static Result<std::shared_ptr<AgentRuntime>> with_backend(const std::string &engine_path, const std::string &root,
                                                             const std::string &database_path,
                                                             std::shared_ptr<JobBackend> job_backend,
                                                             const ManifestRunner &run_manifest = {});

    Status attach_export_backend(std::shared_ptr<ExportBackend> backend);

    Result<ScopeTicket> open_scope(const std::string &path, int64_t now);
    Result<PairingTicket> issue_pairing(int64_t now);
    Result<std::vector<Json>> pending_approvals();
    Result<Json> decide_plan(const std::string &plan_id, const std::string &decision, int64_t now);

    const ReadOnlyContext &context() const { return m_context; }
    const std::shared_ptr<JobBackend> &job_backend() const { return m_job_backend; }
    std::shared_ptr<ExportBackend> export_backend();

    // Tests replace the random source to see its failure.
    void set_random_source(RandomFill fill) { m_random = std::move(fill); }

    AgentRuntime(ReadOnlyContext context, std::shared_ptr<JobBackend> job_backend, Database db);

private:
    ReadOnlyContext m_context;
    Guarded<ScopeMap> m_scopes{"scope state is poisoned"};
    std::shared_ptr<JobBackend> m_job_backend;
    Guarded<std::shared_ptr<ExportBackend>> m_export_backend{"export backend state is poisoned"};
    Guarded<Database> m_db;
    RandomFill m_random;
};

// The manifest kept when the engine cannot be run or prints no single JSON value.
Json unavailable_engine_manifest();

}  // namespace vaxo
