/*
 * Holds the ownership checks and redaction shared by the job and export handlers. Ownership lives
 * in the runtime's records, keyed by session and job id, and a records failure surfaces as
 * db_error. redact_job strips a job's stdout and stderr and replaces its input and output paths
 * with their final names, so only names leave the host.
 */
#include "agent_api/methods/job_ownership.h"

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/agent_runtime.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// The final component of the string member `key`, when there is one.
std::optional<std::string> name_of_member(const Json &value, const char *key) {
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    auto name = file_name(found->get_ref<const std::string &>());
    if (!name)
        return std::nullopt;
    return lossy_utf8(*name);
}

}  // namespace

AgentResult<std::shared_ptr<JobBackend>> backend_required(AgentRuntime &runtime) {
    // A missing backend gets a retryable engine_unavailable.
    std::shared_ptr<JobBackend> backend = runtime.job_backend();
    // Only a runtime built without one (never the host's) lacks it.
    if (!backend)
        return AgentMethodError::make("engine_unavailable", "agent.job.backend_unavailable", true);
    return backend;
}

AgentResult<void> remember_job(AgentRuntime &runtime, const std::string &session_id, const std::string &job_id) {
    if (runtime.records().remember_job(session_id, job_id).is_error())
        return db_error();
    return {};
}

AgentResult<bool> owns_job(AgentRuntime &runtime, const std::string &session_id, const std::string &job_id) {
    auto found = runtime.records().owns_job(session_id, job_id);
    if (found.is_error())
        return db_error();
    return found.value();
}

Json redact_job(Json value) {
    // For example, an input of "/data/in.dxf" leaves only input_name "in.dxf". A member that is
    // not a string, or has no last component, gets no name and is still erased.
    std::optional<std::string> input_name = name_of_member(value, "input");
    std::optional<std::string> output_name = name_of_member(value, "output");
    if (!value.is_object())
        return value;
    value.erase("stdout");
    value.erase("stderr");
    if (input_name)
        value["input_name"] = *input_name;
    if (output_name)
        value["output_name"] = *output_name;
    value.erase("input");
    value.erase("output");
    return value;
}

// Null when there is no path or it has no last component.
Json file_name_of(const std::optional<std::string> &path) {
    if (!path)
        return nullptr;
    auto name = file_name(*path);
    if (!name)
        return nullptr;
    return lossy_utf8(*name);
}

// Non-object params or an absent or non-string job_id give the empty id, which callers treat as
// not found.
std::string job_id_param(const Json &params) {
    if (!params.is_object())
        return {};
    auto found = params.find("job_id");
    return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace vaxo
