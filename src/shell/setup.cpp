/*
 * Builds the host's services in a fixed order: private data directory, job service on
 * jobs.sqlite3, export log table, settling of unfinished exports, auth session, agent runtime with
 * its export backend, then the agent socket. Each TRY returns early with its failure.
 */
#include "shell/setup.h"

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/pairing.h"
#include "agent_api/server/agent_server.h"
#include "auth/auth_service.h"
#include "core/files.h"
#include "core/paths.h"
#include "delivery/export_artifact.h"
#include "delivery/export_log.h"
#include "jobs/engine_locator.h"
#include "jobs/job_service.h"
#include "shell/app_dirs.h"
#include "shell/desktop_export_backend.h"
#include "shell/job_backend_impl.h"

namespace vaxo {

SetupInputs setup_inputs_from_environment() {
    return SetupInputs{app_data_dir(), resource_dir()};
}

Result<AppState> run_setup(const SetupInputs &inputs) {
    // An unresolved data directory fails setup before anything is made.
    if (inputs.app_data_dir.is_error())
        return in_context("resolve app data directory: ", inputs.app_data_dir.failure());
    const std::string &data_dir = inputs.app_data_dir.value();
    make_data_dir_private(data_dir);
    std::string engine_path = cli_path(inputs.resource_dir);
    std::string database_path = join_path(data_dir, "jobs.sqlite3");

    std::shared_ptr<JobService> jobs = TRY(JobService::open(database_path, engine_path));
    // The table is created before the unfinished exports are settled from its rows.
    if (Status log = ExportLog(jobs->store()).create_table(); log.is_error())
        return in_context("initialize export log: ", log.failure());
    // Exports a killed process or a power cut left unfinished: each ends as its log row says.
    settle_unfinished_exports(*jobs);

    std::shared_ptr<AuthService> auth = AuthService::create(inputs.credentials, join_path(data_dir, "signed-out"));
    AuthService::adopt_persisted_session(auth);

    // Falls back to "." when the working directory cannot be read.
    std::string root = current_directory().value_or(".");
    std::shared_ptr<AgentRuntime> agent = TRY(make_agent_runtime(jobs, engine_path, root, inputs.run_manifest));

    TRY(agent->attach_export_backend(make_desktop_export_backend(jobs, auth)));

    // A failed socket start is only logged: setup still succeeds, with pairing marked as unserved.
    auto socket = agent_api::server::start(agent);
    // Pairing points the sibling application at this host's socket: without one it is refused.
    set_agent_socket_served(socket.ok());
    if (socket.is_error())
        diagnostic("agent API unavailable: " + socket.error());

    return AppState{jobs, agent, auth};
}

// With no backend handed, the job service itself becomes the backend.
Result<std::shared_ptr<AgentRuntime>> make_agent_runtime(const std::shared_ptr<JobService> &jobs,
                                                         const std::string &engine_path, const std::string &root,
                                                         const ManifestRunner &run_manifest,
                                                         std::shared_ptr<JobBackend> job_backend) {
    if (!job_backend)
        job_backend = make_job_backend(jobs);
    return AgentRuntime::with_backend(engine_path, root, *jobs, std::move(job_backend), run_manifest);
}

}  // namespace vaxo
