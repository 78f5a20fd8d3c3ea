/*
 * Carries out single exports and the start-up settling of unfinished ones. Each export goes
 * through export_and_record. First place_attempt puts the staged output at the destination, then
 * the log row is written, and only once that row is stored is the placement committed. A row that
 * cannot be stored withdraws the placement. Single and batch exports share this path; they differ
 * only in whether the destination folder is opened here or held by the caller.
 */
#include "delivery/export_artifact.h"

#include <string>

#include "core/ids.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "delivery/export_journal.h"
#include "delivery/export_log.h"
#include "delivery/export_output.h"
#include "delivery/export_settle.h"
#include "delivery/exportable_job.h"

namespace vaxo {

std::string export_subject_id(const AuthService &auth) {
    AuthStatus status = auth.status();
    if (status.subject_id && !status.subject_id->empty())
        return *status.subject_id;
    return "local";
}

// Both derive from the parent of the jobs directory. The pending directory is the exports-pending
// entry inside that parent, so it lies within the protected path itself.
std::vector<std::string> export_protected_paths(const JobService &jobs) { return {parent_dir(jobs.jobs_dir())}; }

std::string export_pending_dir(const JobService &jobs) { return join_path(parent_dir(jobs.jobs_dir()), "exports-pending"); }

namespace {

constexpr const char *kKeptFilesHeadline = "上次未完成的导出已处理，您的原文件已保留";

Result<PlacedExport> place_attempt(JobService &jobs, const ExportAttempt &attempt) {
    std::optional<ExportFolder> opened;
    // With no folder supplied, the destination's folder is opened from its path, and a failure to
    // open it returns at once through TRY.
    if (!attempt.folder)
        opened.emplace(TRY(destination_folder(attempt.destination)));
    const ExportFolder &folder = attempt.folder ? *attempt.folder : *opened;
    return place_export(attempt.staged, folder, file_name(attempt.destination).value_or(""), attempt.format,
                        attempt.overwrite, {export_protected_paths(jobs), export_pending_dir(jobs), attempt.export_id});
}

}  // namespace

SettledExports settle_unfinished_exports(JobService &jobs) {
    SettledExports settled =
        settle_abandoned_exports(export_pending_dir(jobs), [&](const std::string &export_id) -> std::optional<bool> {
            auto found = ExportLog(jobs.store()).recorded(export_id);
            if (found.is_error())
                return std::nullopt;
            return found.value();
        });
    if (!settled.kept.empty()) {
        std::string text = "An export did not finish when the application last stopped. Nothing of yours was removed:";
        for (const std::string &line : settled.kept)
            text += "\n- " + line;
        jobs.add_startup_notice({kKeptFilesHeadline, std::move(text)});
    }
    return settled;
}

ExportOutcome export_and_record(JobService &jobs, const ExportAttempt &attempt) {
    auto placed = place_attempt(jobs, attempt);
    std::optional<std::string> failure_code;
    // The copy's failure code goes into the log row, so a failed attempt is recorded as well.
    if (placed.is_error())
        failure_code = export_error_code(placed.failure());
    auto logged = ExportLog(jobs.store())
                      .record({attempt.export_id, attempt.job_id, attempt.subject_id, attempt.destination}, failure_code);
    if (logged.is_error()) {
        // Unrecorded, a copy would be an export nobody can find: a retry would meet it as a
        // conflict and reveal would know nothing of it. (A failed copy's row is written only when
        // it can be; the error here is then the store's.)
        if (placed.ok())
            placed->withdraw();
        return {logged.release_error(), true};
    }
    if (placed.is_error())
        return {placed.release_error(), false};
    // Committed only after its row is stored, so every committed copy has a log row.
    placed->commit();
    return {Status{}, false};
}

Result<ExportResult> export_artifact_blocking(JobService &jobs, AuthService &auth, const ExportRequest &request) {
    const std::string subject_id = export_subject_id(auth);
    if (trim_unicode_space(request.destination).empty())
        return make_coded_error("OUTPUT_PERMISSION_DENIED", "未选择导出位置");
    JobSnapshot job = TRY(exportable_job(jobs, request.job_id));

    const std::string export_id = new_export_id();
    const std::string destination = absolute_path(request.destination);
    TRY(export_and_record(jobs, {export_id, request.job_id, subject_id, job.output, destination, job.to,
                                 request.overwrite})
            .status);
    return ExportResult{export_id, request.job_id, true, destination, subject_id, kExportSavedMessage};
}

}  // namespace vaxo
