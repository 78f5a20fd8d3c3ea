/*
 * Tests the desktop export backend on the ExportFixture's job store and auth session: the account
 * status, preparing a job's artifact, copying it to a destination, reading back the newest export
 * row, and listing every file an export would write. Each test builds jobs with fixture helpers
 * such as glb_job, tiles_job or new_attempt with insert_job, then calls the backend directly. Rows
 * written by execute are read through export_rows, and a refusal must leave both the destination
 * and the rows untouched.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "delivery/export_fixture.h"
#include "delivery/export_output.h"
#include "shell/desktop_export_backend.h"

namespace vaxo {
namespace {

class DesktopExportBackendTest : public ExportFixture {
protected:
    void SetUp() override {
        ExportFixture::SetUp();
        // Built after the fixture's own SetUp so it shares that fixture's jobs and auth objects;
        // each test gets a fresh backend.
        backend = make_desktop_export_backend(jobs, auth);
    }
    void sign_in(const std::string &subject) {
        // The session expires an hour after the fixture's clock and carries the display name that
        // the status test reads back.
        auth->adopt_session({subject, std::string("ann"), std::string("Ann"), std::nullopt, now() + 3600});
    }
    // An export to a path, in the folder holding it as the window would name it.
    Result<Json> execute(const std::string &subject, const std::string &job, const std::string &destination,
                         bool overwrite) {
        // TRY returns early if the folder cannot be taken; a path with no last component passes an
        // empty file name.
        ExportFolder folder = TRY(destination_folder(destination));
        return backend->execute(subject, job, folder, file_name(destination).value_or(""), overwrite);
    }
    std::shared_ptr<ExportBackend> backend;
};

TEST_F(DesktopExportBackendTest, AuthStatusAnswersTheAccountFields) {
    auto signed_out = backend->auth_status();
    ASSERT_TRUE(signed_out.ok());
    // Signed out, every account key is still present but null.
    EXPECT_EQ(*signed_out, Json::parse(R"({"authenticated":false,"subject_id":null,"username":null,)"
                                       R"("display_name":null,"email":null,"expires_at":null})"));
    sign_in("sub-1");
    auto status = backend->auth_status();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["authenticated"], true);
    EXPECT_EQ((*status)["subject_id"], "sub-1");
    EXPECT_EQ((*status)["display_name"], "Ann");
    EXPECT_TRUE((*status)["expires_at"].is_number_integer());
}

TEST_F(DesktopExportBackendTest, PrepareNamesFilesByTheirLastComponentOnly) {
    std::string tiles = tiles_job(nullptr, "/data/inputs/city.las");
    auto prepared = backend->prepare(tiles);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // A tiles artifact is a directory, and input_name is only the last component of the input
    // path: /data/inputs/city.las gives city.las.
    EXPECT_EQ(*prepared, Json::parse(R"({"job_id":")" + tiles +
                                     R"(","status":"ready","to":"3dtiles","input_name":"city.las",)"
                                     R"("artifact_name":"output","is_directory":true,"previewable":true,)"
                                     R"("exportable":true})"));

    std::string job_id;
    std::string dir = new_attempt(&job_id);
    for (const char *ext : {"shp", "shx", "dbf"})
        ASSERT_TRUE(write_file(dir + "/artifact." + ext, "x").ok());
    // A shapefile artifact is the .shp with its companions beside it, so it reads as a file, and
    // this job has no input name, which reads as null.
    insert_job(job_id, "shp", dir + "/artifact.shp", "ready", "/");
    auto shp = backend->prepare(job_id);
    ASSERT_TRUE(shp.ok()) << shp.error();
    EXPECT_EQ((*shp)["is_directory"], false);
    EXPECT_EQ((*shp)["previewable"], true);
    EXPECT_TRUE((*shp)["input_name"].is_null());

    std::string broken;
    insert_job(broken = new_job_id(), "glb", "/nowhere/x.glb");
    struct Case {
        std::string job, error;
    } cases[] = {
        {"job-none", "ARTIFACT_NOT_READY: 任务不存在"},
        {broken, "ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验"},
    };
    for (const auto &c : cases) {
        auto refused = backend->prepare(c.job);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.error);
    }
    // Prepare writes no export row, neither on success nor on refusal.
    EXPECT_TRUE(export_rows().empty());
}

TEST_F(DesktopExportBackendTest, ExecuteCopiesForTheSignedInSubjectOnly) {
    std::string glb = glb_job("BYTES");
    sign_in("sub-1");
    // The session belongs to sub-1, so a request naming sub-2 is refused before any file is copied
    // or row recorded.
    auto mismatch = execute("sub-2", glb, out("x.glb"), false);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "AUTH_SESSION_EXPIRED: 登录状态已变化，请重新登录");
    EXPECT_FALSE(exists(out("x.glb")));
    EXPECT_TRUE(export_rows().empty());

    auto done = execute("sub-1", glb, out("x.glb"), false);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read(out("x.glb")), "BYTES");
    EXPECT_EQ((*done)["status"], "exported");
    EXPECT_EQ((*done)["success"], true);
    EXPECT_EQ((*done)["job_id"], glb);
    // The four keys are status, success, job_id and export_id.
    EXPECT_EQ(done->size(), 4u);  // no destination path in the answer
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject_id, "sub-1");
    EXPECT_EQ(rows[0].export_id, (*done)["export_id"]);

    // Another account signed in since: refused before anything is read or written.
    sign_in("sub-3");
    EXPECT_FALSE(execute("sub-1", glb, out("y.glb"), false).ok());
    EXPECT_FALSE(exists(out("y.glb")));
    EXPECT_EQ(export_rows().size(), 1u);

    // The agent's destinations meet the same guards as the user's.
    auto inside = execute("sub-3", glb, data_dir() + "/x.glb", true);
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().rfind("OUTPUT_PERMISSION_DENIED: ", 0), 0u);
}

TEST_F(DesktopExportBackendTest, GetAnswersTheNewestRowOfTheSubjectByName) {
    std::string glb = glb_job();
    sign_in("sub-1");
    auto never = backend->get("sub-1", glb);
    ASSERT_TRUE(never.ok());
    EXPECT_EQ(*never, Json::parse(R"({"job_id":")" + glb + R"(","status":"not_exported"})"));

    ASSERT_TRUE(execute("sub-1", glb, out("model.glb"), false).ok());
    auto exported = backend->get("sub-1", glb);
    ASSERT_TRUE(exported.ok());
    EXPECT_EQ((*exported)["status"], "exported");
    EXPECT_TRUE((*exported)["error_code"].is_null());
    EXPECT_EQ((*exported)["destination_name"], "model.glb");
    EXPECT_TRUE((*exported)["finished_at"].is_number_integer());
    EXPECT_EQ(exported->dump().find(out_dir()), std::string::npos);  // never the full path

    auto conflict = execute("sub-1", glb, out("model.glb"), false);
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().rfind("OUTPUT_CONFLICT: 输出已存在: ", 0), 0u);
    // Age the first row so the newest is decided by time, not by the clock's second.
    ASSERT_TRUE(jobs->store()->write_synced([&](Database &db) {
                      return db.exec("UPDATE export_events SET created_at=created_at-10 WHERE status='exported'");
                  }).ok());
    auto failed = backend->get("sub-1", glb);
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ((*failed)["status"], "failed");
    EXPECT_EQ((*failed)["error_code"], "OUTPUT_CONFLICT");

    auto other = backend->get("sub-2", glb);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ((*other)["status"], "not_exported");

    // A row whose destination has no last component reads back with a null name.
    ASSERT_TRUE(jobs->store()->write_synced([&](Database &db) {
                      // A hand-written row whose destination is / and whose finished time is NULL.
                      return db.exec("INSERT INTO export_events VALUES ('export-x','" + glb +
                                     "','sub-9','/','exported','',1,NULL)");
                  }).ok());
    auto root = backend->get("sub-9", glb);
    ASSERT_TRUE(root.ok());
    EXPECT_TRUE((*root)["destination_name"].is_null());
    EXPECT_TRUE((*root)["finished_at"].is_null());
}

TEST_F(DesktopExportBackendTest, TargetsNameTheDestinationAndEveryCompanion) {
    std::string gltf_id;
    std::string gltf_dir = new_attempt(&gltf_id);
    ASSERT_TRUE(write_file(gltf_dir + "/model.gltf",
                           R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":1}],)"
                           R"("images":[{"uri":"tex/a.png"}]})")
                    .ok());
    ASSERT_TRUE(write_file(gltf_dir + "/model.bin", "b").ok());
    ASSERT_TRUE(create_directories(gltf_dir + "/tex").ok());
    ASSERT_TRUE(write_file(gltf_dir + "/tex/a.png", "p").ok());
    insert_job(gltf_id, "gltf", gltf_dir + "/model.gltf");

    std::string shp_id;
    std::string shp_dir = new_attempt(&shp_id);
    for (const char *ext : {"shp", "shx", "dbf"})
        ASSERT_TRUE(write_file(shp_dir + "/artifact." + ext, "x").ok());
    insert_job(shp_id, "shp", shp_dir + "/artifact.shp");

    auto gltf = backend->targets(gltf_id, out("scene.gltf"));
    ASSERT_TRUE(gltf.ok()) << gltf.error();
    // glTF companions are the files the .gltf refers to, placed beside the chosen name: model.bin
    // becomes scene.bin, while tex/a.png keeps its relative path.
    EXPECT_EQ(*gltf, (std::vector<std::string>{out("scene.gltf"), out("scene.bin"), out("tex/a.png")}));
    auto shp = backend->targets(shp_id, out("roads.shp"));
    ASSERT_TRUE(shp.ok()) << shp.error();
    // The chosen .shp comes first and every companion extension follows under the same stem, prj
    // and cpg included though the artifact folder lacks them.
    EXPECT_EQ(shp->front(), out("roads.shp"));
    for (const char *ext : {"shx", "dbf", "prj", "cpg"})
        EXPECT_NE(std::find(shp->begin(), shp->end(), out(std::string("roads.") + ext)), shp->end()) << ext;
    auto glb = backend->targets(glb_job(), out("m.glb"));
    ASSERT_TRUE(glb.ok());
    EXPECT_EQ(*glb, std::vector<std::string>{out("m.glb")});
    // An unknown job gets the same not-ready error as from prepare.
    EXPECT_EQ(backend->targets("job-none", out("m.glb")).error(), "ARTIFACT_NOT_READY: 任务不存在");
    EXPECT_FALSE(exists(out("scene.gltf")) || exists(out("roads.shp")));  // nothing written
}

}  // namespace
}  // namespace vaxo
