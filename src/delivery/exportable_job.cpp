/*
 * Looks the job up and passes it on only when it exists and has succeeded; a failed lookup returns
 * its own error through TRY.
 */
#include "delivery/exportable_job.h"

namespace vaxo {

Result<JobSnapshot> exportable_job(JobService &jobs, const std::string &job_id) {
    auto job = TRY(jobs.get(job_id));
    if (!job)
        return make_coded_error("ARTIFACT_NOT_READY", "任务不存在");
    if (!is_successful_status(job->status))
        return make_coded_error("ARTIFACT_NOT_READY", "任务尚未生成可导出产物");
    return std::move(*job);
}

}  // namespace vaxo
