/*
 * Exports a finished job's staged output to a path the user chose and records the outcome in the
 * export log. export_artifact_blocking first resolves the subject and checks the destination and
 * the job. It then copies the output while refusing any target under the application-data
 * directory. Last, it writes one "exported" or "failed" event over the job store's connection.
 */
#include "artifacts/export_artifact.h"

#include "artifacts/export_log.h"
#include "artifacts/export_output.h"
#include "artifacts/unicode_text.h"
#include "core/ids.h"
#include "core/paths.h"

namespace vaxo {

// Falls back to "local" when auth reports no subject or an empty one, so every export event
// carries a subject id.
std::string export_subject_id(const AuthService &auth) {
    AuthStatus status = auth.status();
    if (status.subject_id && !status.subject_id->empty())
        return *status.subject_id;
    return "local";
}

std::vector<std::string> export_protected_paths(const JobService &jobs) { return {parent_dir(jobs.jobs_dir())}; }


Result<ExportResult> export_artifact_blocking(JobService &jobs, AuthService &auth, const ExportRequest &request) {
    const std::string subject_id = export_subject_id(auth);
    if (trim_unicode_space(request.destination).empty())
        return make_error("OUTPUT_PERMISSION_DENIED: 未选择导出位置");
    auto job = TRY(jobs.get(request.job_id));
    if (!job)
        return make_error("ARTIFACT_NOT_READY: 任务不存在");
    if (!is_successful_status(job->status))
        return make_error("ARTIFACT_NOT_READY: 任务尚未生成可导出产物");

    const std::string export_id = new_export_id();
    const std::string destination = absolute_path(request.destination);
    // The copy runs before with_connection is entered, so the database connection is not held
    // while files are copied; its status is judged inside the callback so that both outcomes leave
    // an event row.
    Status exported = export_output(job->output, destination, job->to, request.overwrite, export_protected_paths(jobs));

    return jobs.with_connection([&](Database &db) -> Result<ExportResult> {
        // The failure event's own write result is discarded and the copy error is returned. The
        // event is logged with the error's text up to the first colon, e.g.
        // "OUTPUT_PERMISSION_DENIED".
        if (exported.is_error()) {
            (void)record_export_event(db, export_id, request.job_id, subject_id, destination, "failed",
                                      export_error_code(exported.error()));
            return make_error(exported.error());
        }
        // If this event cannot be written, the call answers that error even though the files are
        // already at the destination.
        TRY(record_export_event(db, export_id, request.job_id, subject_id, destination, "exported", ""));
        return ExportResult{export_id, request.job_id, true, destination, subject_id, kExportSavedMessage};
    });
}

}  // namespace vaxo
