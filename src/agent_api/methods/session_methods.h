#pragma once
// The methods that dispatch answers itself, under the session lock: system.hello, session.open,
// session.resume, session.close and converter.capabilities.get, and the session check of every
// session-bound method.
#include <cstdint>
#include <string>

#include "agent_api/methods/session_registry.h"
#include "agent_api/protocol/agent_error.h"
#include "agent_api/protocol/json_rpc.h"
#include "core/result.h"

namespace vaxo {

struct ReadOnlyContext;

// protocol_version "1.0", session_id a string, the session active; answers the session id.
AgentResult<std::string> require_session(const Json &params, const SessionRegistry &registry, int64_t now);

AgentResult<Json> system_hello(const Json &params);

// `resume_token` is drawn before the session lock is taken; its failure is answered only once the
// parameters have passed, and consumes no challenge.
AgentResult<Json> session_open(const Json &params, SessionRegistry &registry, int64_t now,
                               const Result<std::string> &resume_token);
AgentResult<Json> session_resume(const Json &params, SessionRegistry &registry, int64_t now);
AgentResult<Json> session_close(const Json &params, SessionRegistry &registry, int64_t now);
// The result of converter.capabilities.get: the manifest held since start-up.
Json capabilities_result(const ReadOnlyContext &context);

}  // namespace vaxo
