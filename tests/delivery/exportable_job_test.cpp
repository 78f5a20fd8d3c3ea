// The one rule every export road asks first: the job exists and has succeeded.
#include <gtest/gtest.h>

#include "delivery/exportable_job.h"
#include "export_fixture.h"

namespace vaxo {
namespace {

class ExportableJob : public ExportFixture {};

TEST_F(ExportableJob, OnlyASucceededJobIsExportable) {
    struct Case {
        const char *status;
        bool exportable;
    } cases[] = {
        {"ready", true},      {"succeeded", true}, {"queued", false},    {"running", false},
        {"cancelling", false}, {"failed", false},   {"cancelled", false}, {"Ready", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        std::string job_id;
        // No output at all: the output is checked where an export places it, not here.
        insert_job(job_id = new_job_id(), "glb", data_dir() + "/jobs/none/model.glb", c.status);
        auto job = exportable_job(*jobs, job_id);
        if (c.exportable) {
            ASSERT_TRUE(job.ok()) << job.error();
            EXPECT_EQ(job->job_id, job_id);
            EXPECT_EQ(job->status, c.status);
        } else {
            ASSERT_TRUE(job.is_error());
            EXPECT_EQ(job.error(), "ARTIFACT_NOT_READY: 任务尚未生成可导出产物");
            EXPECT_EQ(job.failure().code, "ARTIFACT_NOT_READY");
        }
    }
    auto missing = exportable_job(*jobs, "job-none");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error(), "ARTIFACT_NOT_READY: 任务不存在");
    EXPECT_EQ(missing.failure().code, "ARTIFACT_NOT_READY");
}

}  // namespace
}  // namespace vaxo
