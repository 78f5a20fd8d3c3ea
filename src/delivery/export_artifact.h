#pragma once
// Export of one ready job's result to a destination the user chose, and the reveal of the newest
// exported copy in the file manager.
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "core/child_reaper.h"
#include "core/result.h"
#include "delivery/export_folder.h"
#include "delivery/export_records.h"
#include "delivery/export_settle.h"
#include "jobs/job_service.h"

namespace vaxo {

// The subject an export is recorded for: the signed-in account's, or "local" when nobody is
// signed in.
std::string export_subject_id(const AuthService &auth);

// The directories no export may write into, replace or contain: the application-data directory
// (the parent of the jobs directory).
std::vector<std::string> export_protected_paths(const JobService &jobs);

// Where an export of this store records its hidden temporary entries until it ends.
std::string export_pending_dir(const JobService &jobs);

struct ExportAttempt {
    std::string export_id;
    std::string job_id;
    std::string subject_id;
    std::string staged;       // the job's staged output
    std::string destination;  // absolute
    std::string format;       // the job's `to`
    bool overwrite = false;
    // The folder that holds the destination, opened by the caller (none: opened here from the
    // destination's path, as the user named it).
    const ExportFolder *folder = nullptr;
};

struct ExportOutcome {
    Status status;
    bool log_failed = false;  // the failure is the log row's, not the copy's
};

// One export and its log row, so that the answer, the log and the files agree: a copy whose
// "exported" row cannot be written is withdrawn (the user's old files are put back) and the row's
// failure is answered; a failed copy answers its own text, with a "failed" row written when it can
// be. No lock is held during the copy.
ExportOutcome export_and_record(JobService &jobs, const ExportAttempt &attempt);

// Settles the exports that a killed process or a power cut left unfinished, by their log rows and
// by what is on disk now (export_settle.h). What was kept under another name is told to the user
// once, with the start's other notices. Run at start-up, before anything exports.
SettledExports settle_unfinished_exports(JobService &jobs);

// Body of the export_artifact command.
Result<ExportResult> export_artifact_blocking(JobService &jobs, AuthService &auth, const ExportRequest &request);

// Body of the reveal_exported_output command: shows the containing folder of the job's newest
// exported copy, selecting it where the file manager allows. Does not wait for the file manager:
// `reaper` waits for the tools it starts (by default one that lives as long as the process).
Status reveal_exported_output(JobService &jobs, const std::string &job_id);
Status reveal_exported_output(JobService &jobs, const std::string &job_id, ChildReaper &reaper);

}  // namespace vaxo
