/*
 * Answers the two report requests for a job the calling session owns. Each first gets the job
 * backend and checks ownership through backend_for_owned_job, then asks the backend for the job's
 * record or its artifact info. report_get waits for an ended status, takes the engine report
 * parsed from the job's stdout (or a message and status record in its place), strips the path
 * members with redact_report and answers it as a single-item page. artifact_get needs a ready or
 * succeeded status and an output that stat can examine, and answers only the output's file name,
 * kind and size, never its path.
 */
#include "agent_api/methods/report_methods.h"

#include <sys/stat.h>

#include <optional>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"

namespace vaxo {

namespace {

// The not-found and artifact-missing refusals are not retryable, while not_ready is, since an
// unfinished job may still end; artifact_missing shares the report_not_ready code but not its
// retry.
AgentMethodError job_not_found() { return AgentMethodError::make("job_not_found", "agent.job.not_found", false); }
AgentMethodError not_ready(const char *key) { return AgentMethodError::make("report_not_ready", key, true); }
AgentMethodError artifact_missing() {
    return AgentMethodError::make("report_not_ready", "agent.artifact.missing", false);
}

// The member `key` as text, when it is a JSON string.
std::optional<std::string> string_member(const Json &value, const char *key) {
    // A non-object value, an absent member and a member of any other JSON type all give nothing.
    if (!value.is_object())
        return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Both a missing member and a non-object value come back as JSON null, so the fallback record in
// report_of always carries both keys.
Json member_or_null(const Json &value, const char *key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? Json(nullptr) : *found;
}

// "ready" counts as ended alongside the terminal outcomes; any other status, or none at all, means
// the report is not ready yet.
bool has_ended(const std::optional<std::string> &status) {
    return status && (*status == "ready" || *status == "failed" || *status == "succeeded" || *status == "cancelled" ||
                      *status == "interrupted");
}

// The engine report kept in stdout, or a short status record when it holds no JSON value.
Json report_of(const Json &job) {
    // A stdout that is not a string, or whose text does not parse as JSON, falls through to the
    // status record, e.g. {"message": null, "status": "failed"} for a failed job with no stdout
    // member.
    if (auto text = string_member(job, "stdout")) {
        if (auto parsed = try_parse_json(*text))
            return *parsed;
    }
    return Json{{"message", member_or_null(job, "message")}, {"status", member_or_null(job, "status")}};
}

// The backend, once the session is known to own the request's job.
AgentResult<std::shared_ptr<JobBackend>> backend_for_owned_job(AgentRuntime &runtime, const std::string &session_id,
                                                               const std::string &job_id) {
    // A missing backend fails before ownership is asked; a job owned by another session is
    // answered exactly like an unknown one, so its existence is not revealed.
    auto backend = TRY(backend_required(runtime));
    if (!TRY(owns_job(runtime, session_id, job_id)))
        return job_not_found();
    return backend;
}

}  // namespace

// Only top-level members are removed; the same names nested deeper in the report stay.
Json redact_report(Json report) {
    if (!report.is_object())
        return report;
    for (const char *key : {"input_path", "output_path", "request_path", "stderr_path"})
        report.erase(key);
    return report;
}

AgentResult<JsonRpcResponse> report_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    // The backend is asked about this id only once the session is known to own it.
    std::string job_id = job_id_param(request.params);
    auto backend = TRY(backend_for_owned_job(runtime, session_id, job_id));
    auto job = backend->get(job_id);
    // A backend failure is retryable and kept apart from a job that no longer exists.
    if (job.is_error())
        return AgentMethodError::make("engine_unavailable", "agent.report.get_failed", true);
    if (!job.value())
        return job_not_found();
    if (!has_ended(string_member(*job.value(), "status")))
        return not_ready("agent.report.not_ready");
    // The report is wrapped as a one-item list with a null next_cursor, so a paging client gets
    // the whole report on its first page.
    Json items = Json::array({redact_report(report_of(*job.value()))});
    return JsonRpcResponse::make(request.id,
                                 Json{{"items", std::move(items)}, {"job_id", job_id}, {"next_cursor", nullptr}});
}

AgentResult<JsonRpcResponse> artifact_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t) {
    std::string job_id = job_id_param(request.params);
    auto backend = TRY(backend_for_owned_job(runtime, session_id, job_id));
    auto info = backend->artifact_info(job_id);
    if (info.is_error())
        return AgentMethodError::make("engine_unavailable", "agent.artifact.get_failed", true);
    if (!info.value())
        return job_not_found();
    std::optional<std::string> status = string_member(*info.value(), "status");
    // Unlike the report, an artifact needs ready or succeeded: failed, cancelled or interrupted
    // jobs are answered as not ready.
    if (!status || (*status != "ready" && *status != "succeeded"))
        return not_ready("agent.artifact.not_ready");
    std::optional<std::string> output = string_member(*info.value(), "output");
    if (!output)
        return artifact_missing();
    // Examined through its metadata, following links; the path itself never leaves the host.
    struct stat metadata {};
    // A failing stat, e.g. for an output removed since the job ended, is answered as a missing
    // artifact, which is not retryable.
    if (::stat(output->c_str(), &metadata) != 0)
        return artifact_missing();

    // Any artifact_id the request gave is echoed back whatever its JSON type; otherwise the answer
    // says "root".
    Json artifact_id = "root";
    if (request.params.is_object() && request.params.contains("artifact_id"))
        artifact_id = request.params["artifact_id"];
    bool is_directory = S_ISDIR(metadata.st_mode);
    // Only a regular file reports its byte size; a directory or any other kind of file reports 0.
    int64_t size = S_ISREG(metadata.st_mode) ? static_cast<int64_t>(metadata.st_size) : 0;
    return JsonRpcResponse::make(request.id, Json{{"artifact_id", std::move(artifact_id)},
                                                  {"display_action", "open_in_redovovaziviz"},
                                                  {"is_directory", is_directory},
                                                  {"job_id", job_id},
                                                  {"name", file_name_of(*output)},
                                                  {"size_bytes", size}});
}

}  // namespace vaxo
