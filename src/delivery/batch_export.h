#pragma once
// Export of several ready jobs into one folder, each under a name of its own.
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "core/result.h"
#include "delivery/export_records.h"
#include "jobs/job_service.h"
#include "jobs/job_snapshot.h"

namespace vaxo {

// One target per job, in order: <folder>/<stem>.<ext> for single-file formats,
// <folder>/<stem>-<suffix> for folders; names that repeat (ignoring letter case) are numbered
// -2, -3 ..., and numbered names are counted too, so no two jobs share a target.
std::vector<std::string> batch_target_paths(const std::string &folder, const std::vector<JobSnapshot> &jobs);

// Body of the export_batch command.
Result<BatchExportResult> export_batch_blocking(JobService &jobs, AuthService &auth, const BatchExportRequest &request);

}  // namespace vaxo
