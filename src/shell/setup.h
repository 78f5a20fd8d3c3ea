#pragma once
// The setup step: makes the host's services in their fixed order and answers the AppState, or
// the text of the first fatal failure (services already made are released).
#include <optional>
#include <string>

#include "core/result.h"
#include "agent_api/methods/agent_runtime.h"
#include "auth/credential_store.h"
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

}  // namespace vaxo
