/*
 * Backs the export commands with a job service and an auth service, answering each with a JSON
 * object. prepare and targets require an exportable job whose staged output passes
 * valid_staged_output. execute requires the signed-in subject to match the caller, then exports
 * and records under a new export id. get reports the latest logged export for the job and subject.
 * Paths leave only as their last component, and absent values as JSON null.
 */
#include "shell/desktop_export_backend.h"

#include <sys/stat.h>

#include "artifacts/output_formats.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "delivery/export_artifact.h"
#include "delivery/export_log.h"
#include "delivery/export_output.h"
#include "delivery/exportable_job.h"

namespace vaxo {

namespace {

// Null when file_name finds no last component; otherwise the name passes through lossy_utf8 before
// becoming a JSON string.
Json last_component(const std::string &path) {
    auto name = file_name(path);
    if (!name)
        return nullptr;
    return lossy_utf8(*name);
}

Json optional_text(const std::optional<std::string> &text) { return text ? Json(*text) : Json(nullptr); }

// The job, when it has a checked private artifact to export: asked about before any export
// places it, its output is checked here.
Result<JobSnapshot> checked_exportable_job(JobService &jobs, const std::string &job_id) {
    JobSnapshot job = TRY(exportable_job(jobs, job_id));
    // A job can be exportable while its staged output is missing or fails validation; both cases
    // answer ARTIFACT_NOT_READY.
    if (!valid_staged_output(job.output, job.to))
        return make_coded_error("ARTIFACT_NOT_READY", "私有转换产物不存在或未通过校验");
    return job;
}

}  // namespace

DesktopExportBackend::DesktopExportBackend(std::shared_ptr<JobService> job_service,
                                           std::shared_ptr<AuthService> auth_service)
    : m_job_service(std::move(job_service)), m_auth_service(std::move(auth_service)) {}

Result<Json> DesktopExportBackend::auth_status() {
    AuthStatus status = m_auth_service->status();
    Json out = Json::object();
    out["authenticated"] = status.authenticated;
    out["subject_id"] = optional_text(status.subject_id);
    out["username"] = optional_text(status.username);
    out["display_name"] = optional_text(status.display_name);
    out["email"] = optional_text(status.email);
    out["expires_at"] = status.expires_at ? Json(*status.expires_at) : Json(nullptr);
    return out;
}

Result<Json> DesktopExportBackend::prepare(const std::string &job_id) {
    auto job = TRY(checked_exportable_job(*m_job_service, job_id));
    struct stat st;
    // If stat on the output path fails, the answer is ARTIFACT_NOT_READY with the OS text for
    // errno. On success, st_mode later supplies is_directory.
    if (stat(job.output.c_str(), &st) != 0)
        return make_coded_error("ARTIFACT_NOT_READY", "读取产物失败: " + os_message(errno));
    Json out = Json::object();
    out["job_id"] = job.job_id;
    out["status"] = job.status;
    out["to"] = job.to;
    out["input_name"] = last_component(job.input);
    out["artifact_name"] = last_component(job.output);
    out["is_directory"] = S_ISDIR(st.st_mode);
    // Fixed at true, since reaching this point already took the exportable and validation checks.
    out["previewable"] = true;
    out["exportable"] = true;
    return out;
}

Result<Json> DesktopExportBackend::execute(const std::string &subject_id, const std::string &job_id,
                                           const ExportFolder &folder, const std::string &name, bool overwrite) {
    AuthStatus status = m_auth_service->status();
    // Being signed out, or signed in as a subject other than the caller's, answers
    // AUTH_SESSION_EXPIRED. For example, caller a with session b fails here.
    if (!status.subject_id || *status.subject_id != subject_id)
        return make_coded_error("AUTH_SESSION_EXPIRED", "登录状态已变化，请重新登录");
    JobSnapshot job = TRY(exportable_job(*m_job_service, job_id));

    // Made before the export so that the recorded event and this answer carry the same id.
    const std::string export_id = new_export_id();
    // The destination's bytes as the scope resolved them: a converted name would be another place.
    const std::string destination = join_path(folder.path(), name);
    // Only the status of export_and_record's result is checked. Any error returns early through
    // TRY, and no success object is built.
    TRY(export_and_record(*m_job_service,
                          {export_id, job_id, subject_id, job.output, destination, job.to, overwrite, &folder})
            .status);
    Json out = Json::object();
    out["export_id"] = export_id;
    out["job_id"] = job_id;
    out["success"] = true;
    out["status"] = "exported";
    return out;
}

Result<Json> DesktopExportBackend::get(const std::string &subject_id, const std::string &job_id) {
    // Looks up the newest event for this job and subject. With no event, the answer holds only
    // job_id and status not_exported.
    auto event = TRY(ExportLog(m_job_service->store()).latest_event(job_id, subject_id));
    Json out = Json::object();
    out["job_id"] = job_id;
    if (!event) {
        out["status"] = "not_exported";
        return out;
    }
    out["export_id"] = event->export_id;
    out["status"] = event->status;
    // An empty error code reads as no code and is sent as null.
    out["error_code"] = event->error_code.empty() ? Json(nullptr) : Json(event->error_code);
    out["created_at"] = event->created_at;
    out["finished_at"] = event->finished_at ? Json(*event->finished_at) : Json(nullptr);
    out["destination_name"] = last_component(event->destination);
    return out;
}

Result<std::vector<std::string>> DesktopExportBackend::targets(const std::string &job_id,
                                                              const std::string &destination) {
    auto job = TRY(checked_exportable_job(*m_job_service, job_id));
    // The job's output must pass the same check as in prepare before export_targets is asked, with
    // the job's format.
    return export_targets(job.output, destination, job.to);
}

std::shared_ptr<ExportBackend> make_desktop_export_backend(std::shared_ptr<JobService> job_service,
                                                           std::shared_ptr<AuthService> auth_service) {
    return std::make_shared<DesktopExportBackend>(std::move(job_service), std::move(auth_service));
}

}  // namespace vaxo
