#pragma once
// The shell's one shared state: made once by the setup step, then only read. Copying it clones
// the three service references.
#include <memory>

namespace vaxo {

class JobService;
class AgentRuntime;
class AuthService;

struct AppState {
    std::shared_ptr<JobService> job_service;
    std::shared_ptr<AgentRuntime> agent_runtime;
    std::shared_ptr<AuthService> auth_service;
};

}  // namespace vaxo
