#include "agent_api/methods/job_ownership.h"

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/method_params.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

AgentResult<std::shared_ptr<JobBackend>> backend_required(AgentRuntime &runtime) {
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
    Json input_name = file_name_of_member(value, "input");
    Json output_name = file_name_of_member(value, "output");
    if (!value.is_object())
        return value;
    value.erase("stdout");
    value.erase("stderr");
    if (!input_name.is_null())
        value["input_name"] = std::move(input_name);
    if (!output_name.is_null())
        value["output_name"] = std::move(output_name);
    value.erase("input");
    value.erase("output");
    return value;
}

Json file_name_of(const std::optional<std::string> &path) {
    if (!path)
        return nullptr;
    auto name = file_name(*path);
    if (!name)
        return nullptr;
    return lossy_utf8(*name);
}

Json file_name_of_member(const Json &value, const char *key) {
    const std::string *text = text_param(value, key);
    return text ? file_name_of(*text) : Json(nullptr);
}

std::string job_id_param(const Json &params) {
    if (!params.is_object())
        return {};
    auto found = params.find("job_id");
    return found != params.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace vaxo
