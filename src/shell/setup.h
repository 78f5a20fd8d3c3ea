#pragma once
// The setup step: makes the host's services in their fixed order and answers the AppState, or
// the text of the first fatal failure (services already made are released).
#include <optional>
#include <string>

#include "core/result.h"
#include "agent_api/methods/agent_runtime.h"
#include "auth/credential_store.h"
#include "jobs/job_service.h"
#include "shell/app_state.h"

namespace vaxo {

struct SetupInputs {
    Result<std::string> app_data_dir = make_error("");  // the resolver's answer
    std::optional<std::string> resource_dir;
    ManifestRunner run_manifest;  // empty: run the engine when the agent runtime is built
    std::shared_ptr<CredentialStore> credentials;  // empty: the Secret Service keeps the session
};

// The inputs as this process sees them (environment, executable location).
SetupInputs setup_inputs_from_environment();

Result<AppState> run_setup(const SetupInputs &inputs);

// The agent runtime as the host composes it: on the job service's store, with the job service as
// its job backend unless one is handed (tests and benchmarks hand their own), the engine at
// `engine_path` and its manifest from `run_manifest` (the engine's own run when empty).
Result<std::shared_ptr<AgentRuntime>> make_agent_runtime(const std::shared_ptr<JobService> &jobs,
                                                         const std::string &engine_path, const std::string &root,
                                                         const ManifestRunner &run_manifest = {},
                                                         std::shared_ptr<JobBackend> job_backend = nullptr);

}  // namespace vaxo
