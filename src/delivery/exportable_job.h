#pragma once
// Whether a job has something the user may export: it exists and has succeeded. Its output itself
// is checked where the export places it (or where a caller asks about it ahead of that).
#include <string>

#include "core/result.h"
#include "jobs/job_service.h"

namespace vaxo {

// The job, or ARTIFACT_NOT_READY: "任务不存在" when there is none, "任务尚未生成可导出产物" when it
// has not succeeded. A failed read answers its own error.
Result<JobSnapshot> exportable_job(JobService &jobs, const std::string &job_id);

}  // namespace vaxo
