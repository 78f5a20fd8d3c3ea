#pragma once
// What every job-related agent method shares: the job backend, the jobs each session submitted
// (kept by agent_records.h), and the redaction that strips a job record of its output texts and
// full paths before the agent sees it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_api/methods/job_backend.h"
#include "agent_api/protocol/agent_error.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

class AgentRuntime;

// The runtime's job backend (held since start-up).
AgentResult<std::shared_ptr<JobBackend>> backend_required(AgentRuntime &runtime);

// Records that `session_id` submitted `job_id`; a pair already recorded is left as it is.
AgentResult<void> remember_job(AgentRuntime &runtime, const std::string &session_id, const std::string &job_id);

// Whether `session_id` submitted `job_id`: one query on a read connection.
AgentResult<bool> owns_job(AgentRuntime &runtime, const std::string &session_id, const std::string &job_id);

// Without stdout, stderr, input and output; input_name / output_name carry the final components
// of the paths instead. Only the top level is touched; a value that is not an object is
// answered unchanged.
Json redact_job(Json value);

// The final component of a path as a JSON string (invalid UTF-8 replaced), or null when there is
// none: no path, an empty path, a root, "." or a path ending in "..".
Json file_name_of(const std::optional<std::string> &path);

// The request's `job_id` when it is a JSON string, else the empty text.
std::string job_id_param(const Json &params);

}  // namespace vaxo
