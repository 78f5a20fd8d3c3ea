/*
 * Tests the batch export: batch_target_paths picks one target name per job under the chosen
 * folder, and export_batch_blocking checks every job before copying anything, then exports each
 * job in request order, writes one log row per job and reports per-job results with exported and
 * failed counts. A refusal fails the whole call and removes any folder the call created. Refusals
 * cover a job that is not ready or is missing, a blank folder, an empty job list, a folder that
 * cannot be made, and a folder inside application data. A failure of a single job during copying
 * only marks that job and lets the others proceed.
 */
#include <gtest/gtest.h>

#include "delivery/batch_export.h"
#include "export_fixture.h"

namespace vaxo {
namespace {

// Wraps export_batch_blocking so each test only states the job ids, the folder and the overwrite
// flag, which defaults to refusing existing targets.
class BatchExport : public ExportFixture {
protected:
    Result<BatchExportResult> run(std::vector<std::string> ids, const std::string &folder, bool overwrite = false) {
        return export_batch_blocking(*jobs, *auth, BatchExportRequest{std::move(ids), folder, overwrite});
    }
};

// Builds a snapshot carrying only the input path and the target format, which is all that
// batch_target_paths is given here to pick names from.
JobSnapshot job(const std::string &input, const std::string &to) {
    JobSnapshot snapshot;
    snapshot.input = input;
    snapshot.to = to;
    return snapshot;
}

// Names keep each job's own spelling, but repeats are found without regard to case. A repeat takes
// the lowest free number from 2 upward, so Model, model and MODEL give Model.glb, model-2.glb and
// MODEL-3.glb. Folder formats take a format suffix such as -3dtiles or -terrain instead of an
// extension, so city as tiles and city as terrain do not collide.
TEST(BatchNames, RepeatedNamesAreNumberedAndEveryNumberedNameIsTaken) {
    struct Case {
        std::vector<JobSnapshot> jobs;
        std::vector<std::string> names;
    } cases[] = {
        {{job("/a/Model.obj", "glb"), job("/b/model.fbx", "GLB"), job("/c/MODEL.las", "glb")},
         {"Model.glb", "model-2.glb", "MODEL-3.glb"}},
        {{job("/a/city.las", "3dtiles"), job("/b/city.laz", "3dtiles"), job("/c/city", "cesium-terrain")},
         {"city-3dtiles", "city-3dtiles-2", "city-terrain"}},
        {{job("/a/!!!.obj", "glb"), job("/", "glb"), job("/a/(x)", "udb")},
         {"converted.glb", "converted-2.glb", "x.udbx"}},
        // A job whose own name is an earlier job's numbered name does not land on that copy.
        {{job("/a/model.obj", "glb"), job("/b/model.obj", "glb"), job("/c/model-2.obj", "glb")},
         {"model.glb", "model-2.glb", "model-2-2.glb"}},
        {{job("/a/model-2.obj", "glb"), job("/b/model.obj", "glb"), job("/c/model.obj", "glb")},
         {"model-2.glb", "model.glb", "model-3.glb"}},
        {{job("/a/Straße.obj", "glb"), job("/b/STRASSE.obj", "glb"), job("/c/straße.obj", "glb")},
         {"Straße.glb", "STRASSE.glb", "straße-2.glb"}},
        {{job("/a/\xff.obj", "glb"), job("/a/data.obj", "")}, {"converted.glb", "data-converted"}},
    };
    // Tracing the fourth case: the third job's own name model-2.glb is already held by the second
    // job's number, so it is numbered again as model-2-2.glb. In the fifth case model-2.glb is
    // taken first, so the third model skips 2 and gets model-3.glb. In the Straße case STRASSE
    // keeps its own name while straße counts as a repeat of Straße.
    for (const auto &c : cases) {
        // There is one target per job, in job order, each being the folder joined with the picked
        // name; the size check and the index comparison below rely on this.
        auto targets = batch_target_paths("/out", c.jobs);
        ASSERT_EQ(targets.size(), c.names.size());
        for (size_t i = 0; i < targets.size(); ++i)
            EXPECT_EQ(targets[i], "/out/" + c.names[i]);
    }
}

TEST_F(BatchExport, ExportsEveryJobUnderItsOwnName) {
    std::string a = glb_job("A", "/in/Model.obj");
    std::string b = glb_job("B", "/other/model.fbx");
    std::string tiles = tiles_job(nullptr, "/in/city.las");
    // Job a is listed twice and is exported twice. Its second entry lands on Model-3.glb, because
    // Model.glb and model-2.glb are already taken.
    auto result = run({a, b, tiles, a}, out("batch"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->exported, 4u);
    EXPECT_EQ(result->failed, 0u);
    EXPECT_EQ(entries(out("batch")), (std::vector<std::string>{"Model-3.glb", "Model.glb", "city-3dtiles", "model-2.glb"}));
    EXPECT_EQ(read(out("batch/model-2.glb")), "B");
    EXPECT_EQ(read(out("batch/Model-3.glb")), "A");
    ASSERT_EQ(result->results.size(), 4u);
    EXPECT_EQ(result->results[3].destination, out("batch/Model-3.glb"));
    // Each export of the same job gets an export id of its own.
    EXPECT_NE(result->results[0].export_id, result->results[3].export_id);
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 4u);
    // Log rows follow request order, so row 2 is the tiles folder and row 3 is the repeated job a.
    EXPECT_EQ(rows[2].destination, out("batch/city-3dtiles"));
    EXPECT_EQ(rows[3].job_id, a);
}

TEST_F(BatchExport, AJobNotReadyRefusesTheWholeBatchBeforeAnyCopy) {
    std::string ready = glb_job();
    std::string waiting;
    // new_attempt hands back a job id. Because that job is inserted as running, it has no artifact
    // yet, and the batch must fail at its check before the ready job's file is copied.
    new_attempt(&waiting);
    insert_job(waiting, "glb", "", "running");
    auto result = run({ready, waiting}, out("batch"));
    ASSERT_FALSE(result.ok());
    // In a batch, a refusal ends with the id of the offending job, unlike the refusals of a single
    // export.
    EXPECT_EQ(result.error(), "ARTIFACT_NOT_READY: 任务尚未生成可导出产物: " + waiting);
    // An unknown job id is refused in the same way and is named in the message.
    auto missing = run({ready, "job-none"}, out("batch"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "ARTIFACT_NOT_READY: 任务不存在: job-none");
    EXPECT_FALSE(exists(out("batch")));  // the folder it made is gone again
    EXPECT_TRUE(export_rows().empty());
    // A folder that was there before stays, and so do the ancestors that were.
    ASSERT_TRUE(create_directories(out("kept")).ok());
    EXPECT_FALSE(run({ready, waiting}, out("kept")).ok());
    EXPECT_TRUE(exists(out("kept")));
    // Here the folder new/deeper under kept cannot be used either. The new and deeper folders that
    // the call created are removed again, while kept stays and is left empty.
    EXPECT_FALSE(run({ready, waiting}, out("kept/new/deeper")).ok());
    EXPECT_EQ(entries(out("kept")), std::vector<std::string>{});

    // A blank or whitespace-only folder gets the same refusal text as an empty job list.
    for (const std::string &destination : {std::string(""), std::string("  ")}) {
        auto blank = run({ready}, destination);
        ASSERT_FALSE(blank.ok());
        EXPECT_EQ(blank.error(), "OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");
    }
    auto none = run({}, out("batch"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "OUTPUT_PERMISSION_DENIED: 批量导出缺少任务或目标文件夹");

    // A regular file sits where a parent folder must go, so creating the folder fails. Only the
    // prefix of the error is compared, since the rest is system text.
    ASSERT_TRUE(write_file(out("file"), "").ok());
    auto unmakeable = run({ready}, out("file/batch"));
    ASSERT_FALSE(unmakeable.ok());
    EXPECT_EQ(unmakeable.error().rfind("OUTPUT_PERMISSION_DENIED: 创建导出文件夹失败: ", 0), 0u);

    // The destination is built with an explicit length so that it holds a NUL after f. The call
    // fails with EINVAL instead of using the cut-short path, and no folder named f appears.
    auto nul = run({ready}, out_dir() + std::string("/f\0x", 4));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "OUTPUT_PERMISSION_DENIED: 创建导出文件夹失败: " + os_message(EINVAL));
    EXPECT_FALSE(exists(out("f")));

    // A folder inside the application data is refused without being created.
    auto inside = run({ready}, data_dir() + "/jobs/mine");
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().rfind("OUTPUT_PERMISSION_DENIED: ", 0), 0u);
    EXPECT_FALSE(exists(data_dir() + "/jobs/mine"));
}

// A conflict on one job is recorded as a failed row with code OUTPUT_CONFLICT while the next job
// is still exported. The call itself succeeds, with success false, and the old file keeps its
// bytes.
TEST_F(BatchExport, OneFailedJobDoesNotStopTheOthers) {
    std::string a = glb_job("A", "/in/a.obj");
    std::string b = glb_job("B", "/in/b.obj");
    ASSERT_TRUE(create_directories(out("batch")).ok());
    ASSERT_TRUE(write_file(out("batch/a.glb"), "OLD").ok());
    auto result = run({a, b}, out("batch"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->exported, 1u);
    EXPECT_EQ(result->failed, 1u);
    EXPECT_FALSE(result->results[0].success);
    EXPECT_EQ(result->results[0].message, "OUTPUT_CONFLICT: 输出已存在: " + out("batch/a.glb"));
    EXPECT_EQ(read(out("batch/a.glb")), "OLD");
    EXPECT_EQ(read(out("batch/b.glb")), "B");
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].error_code, "OUTPUT_CONFLICT");
    EXPECT_EQ(rows[1].status, "exported");

    // With overwrite set, the same batch replaces a.glb and the whole batch succeeds.
    auto again = run({a, b}, out("batch"), true);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->success);
    EXPECT_EQ(read(out("batch/a.glb")), "A");
}

TEST_F(BatchExport, ABatchThatExportsNothingLeavesNoFolderItMade) {
    std::string gone = glb_job("G", "/in/g.obj");
    // Deleting the staged file after the job is ready lets the job pass the readiness check but
    // fail when it is copied. The result is a per-job failure rather than a refusal, and the
    // folder the call made is removed because nothing landed in it.
    ASSERT_EQ(unlink(jobs->get(gone).value()->output.c_str()), 0);  // its staged output vanished
    auto result = run({gone}, out("batch"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->failed, 1u);
    EXPECT_EQ(result->results[0].message, "ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验");
    EXPECT_FALSE(exists(out("batch")));
}

}  // namespace
}  // namespace vaxo
