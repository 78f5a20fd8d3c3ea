/*
 * Tests single-artifact export through export_artifact_blocking, together with the glTF buffer
 * rewrite, the entry copy copy_path_at and the reveal of an exported copy. Each export refuses
 * blank destinations, missing or unready jobs and targets that overlap private data, and checks
 * every target it would write for conflicts. It then copies the staged output and records a log
 * row; when the row cannot be written, the copy is withdrawn and any replaced file is put back.
 * glTF exports carry their buffer and referenced images, renaming the buffer to the new stem, and
 * shapefiles carry the sidecars that are present. Reveal opens the folder of the newest exported
 * copy, trying the file manager over the session bus before opening the folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "artifacts/output_formats.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "delivery/batch_export.h"
#include "delivery/export_artifact.h"
#include "delivery/export_copy.h"
#include "delivery/export_output.h"
#include "delivery/gltf_rewrite.h"
#include "export_fixture.h"
#include "shell/desktop_export_backend.h"
#include "test_support/path_flipper.h"
#include "test_support/write_lock_holder.h"

namespace vaxo {
namespace {

class ExportArtifact : public ExportFixture {
protected:
    // Wraps export_artifact_blocking so each test only states the job, the destination and the
    // overwrite flag, which defaults to refusing existing targets.
    Result<ExportResult> run(const std::string &job_id, const std::string &destination, bool overwrite = false) {
        return export_artifact_blocking(*jobs, *auth, ExportRequest{job_id, destination, overwrite});
    }

    // A ready glTF job staged as model.gltf + model.bin (+ extra files), with the given document.
    std::string gltf_job(const std::string &document, std::string *dir_out = nullptr) {
        std::string job_id;
        std::string dir = new_attempt(&job_id);
        EXPECT_TRUE(write_file(dir + "/model.gltf", document).ok());
        EXPECT_TRUE(write_file(dir + "/model.bin", "buffer-bytes").ok());
        // The job's output is the document itself. The buffer beside it is named after the
        // document's stem, model, which the rename tests below depend on.
        insert_job(job_id, "gltf", dir + "/model.gltf");
        if (dir_out)
            *dir_out = dir;
        return job_id;
    }

    // Holds one file buffer named after the staged stem, one inline data URI buffer that must
    // never be renamed, and a trailing zeta key that shows whether a rewrite reorders keys.
    static constexpr const char *kGltf =
        R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin","byteLength":12},{"uri":"data:application/octet-stream;base64,AA==","byteLength":1}],"zeta":1})";
};

TEST_F(ExportArtifact, GlbIsCopiedLoggedAndAnswered) {
    // With a signed-in session, its subject becomes the export's subject in both the answer and
    // the log row.
    auth->adopt_session({"subject-7", std::string("ann"), std::nullopt, std::nullopt, now() + 3600});
    std::string job_id = glb_job("GLB-BYTES");
    // The folders a/b do not exist yet; the export creates them.
    auto result = run(job_id, out("a/b/model.glb"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read(out("a/b/model.glb")), "GLB-BYTES");
    EXPECT_TRUE(result->success);
    EXPECT_EQ(result->message, "已保存到本地");
    EXPECT_EQ(result->subject_id, "subject-7");
    EXPECT_EQ(result->destination, out("a/b/model.glb"));
    EXPECT_EQ(result->export_id.rfind("export-", 0), 0u);
    EXPECT_EQ(entries(out("a/b")), std::vector<std::string>{"model.glb"});  // no temporary left behind

    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].export_id, result->export_id);
    EXPECT_EQ(rows[0].status, "exported");
    EXPECT_EQ(rows[0].error_code, "");
    EXPECT_EQ(rows[0].subject_id, "subject-7");
    EXPECT_EQ(rows[0].destination, out("a/b/model.glb"));
}

TEST_F(ExportArtifact, RelativeDestinationLandsUnderTheCurrentDirectoryUntrimmed) {
    std::string job_id = glb_job();
    char *saved = getcwd(nullptr, 0);
    // The working folder is restored right after the call and before any assertion on the result,
    // so a failing assertion cannot leave later tests in the output folder.
    ASSERT_EQ(chdir(out_dir().c_str()), 0);
    auto result = run(job_id, " spaced.glb");
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    ASSERT_TRUE(result.ok()) << result.error();
    // The leading space survives. A relative destination is only joined to the current folder, and
    // only input that is entirely blank counts as missing.
    EXPECT_EQ(result->destination, out_dir() + "/ spaced.glb");
    EXPECT_TRUE(exists(out(" spaced.glb")));
    EXPECT_EQ(result->subject_id, "local");  // nobody signed in
    EXPECT_EQ(export_rows().at(0).destination, out_dir() + "/ spaced.glb");
}

TEST_F(ExportArtifact, RefusalsBeforeTheCopyWriteNoRow) {
    std::string ready = glb_job();
    std::string job_id;
    std::string staged = new_attempt(&job_id) + "/model.glb";
    ASSERT_TRUE(write_file(staged, "x").ok());
    insert_job(job_id, "glb", staged, "Ready");  // statuses compare exactly
    struct Case {
        std::string job, destination, error;
    } cases[] = {
        {ready, " \t\u3000", "OUTPUT_PERMISSION_DENIED: 未选择导出位置"},
        {"job-missing", out("x.glb"), "ARTIFACT_NOT_READY: 任务不存在"},
        {job_id, out("x.glb"), "ARTIFACT_NOT_READY: 任务尚未生成可导出产物"},
    };
    // Each case is refused before any copy starts: a destination that is all whitespace (including
    // an ideographic space), an unknown job, and a job whose status is spelled differently from
    // the ready one. None of them leaves a row or a file.
    for (const auto &c : cases) {
        auto result = run(c.job, c.destination);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(export_rows().empty());
    EXPECT_TRUE(entries(out_dir()).empty());
}

TEST_F(ExportArtifact, InvalidStagedOutputIsLoggedAsNotReady) {
    std::string job_id;
    std::string staged = new_attempt(&job_id) + "/gone.glb";
    // The staged path is never written, so the job passes the status check but its artifact fails
    // validation. Unlike the refusals above, this failure is logged as a failed row.
    insert_job(job_id, "glb", staged);
    auto result = run(job_id, out("x.glb"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "ARTIFACT_NOT_READY: 私有转换产物不存在或未通过校验");
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].error_code, "ARTIFACT_NOT_READY");
}

TEST_F(ExportArtifact, GltfUnderTheSameStemStaysByteIdentical) {
    std::string job_id = gltf_job(kGltf);
    // Under the same stem the document is copied as it is, so its bytes match kGltf exactly.
    auto result = run(job_id, out("model.gltf"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read(out("model.gltf")), kGltf);
    EXPECT_EQ(read(out("model.bin")), "buffer-bytes");
}

TEST_F(ExportArtifact, GltfUnderANewStemPointsAtItsRenamedBuffer) {
    std::string job_id = gltf_job(kGltf);
    // Under a new stem, the buffer file becomes scene.bin and the document is rewritten.
    auto result = run(job_id, out("scene.gltf"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read(out("scene.bin")), "buffer-bytes");
    EXPECT_FALSE(exists(out("model.bin")));
    std::string text = read(out("scene.gltf"));
    Json expected = Json::parse(kGltf);
    expected["buffers"][0]["uri"] = "scene.bin";
    // The rewritten text equals dump(2) of the edited JSON, so key order and layout follow that
    // serializer. Only the first buffer's uri changes.
    EXPECT_EQ(text, expected.dump(2));  // pretty, sorted keys, no trailing newline
    EXPECT_NE(text.find("\"uri\": \"data:application/octet-stream;base64,AA==\""), std::string::npos);
}

TEST_F(ExportArtifact, BufferRewriteDropsDirectoriesAndLeavesOtherNamesAlone) {
    // Calls rewrite_gltf_buffer_uri on its own: it edits the document given first, and compares
    // buffer uris against the staged document path given second.
    std::string dir = m_dir / "rewrite";
    ASSERT_TRUE(create_directories(dir).ok());
    ASSERT_TRUE(write_file(dir + "/scene.gltf",
                           R"({"buffers":[{"uri":"sub/model.bin"},{"uri":"other.bin"},{"uri":7},"x"]})")
                    .ok());
    // sub/model.bin is rewritten because only its last path component is compared with model.bin
    // from the staged stem. The entries other.bin, the number 7 and the bare string are left as
    // they are.
    ASSERT_TRUE(rewrite_gltf_buffer_uri(dir + "/scene.gltf", "/staged/model.gltf").ok());
    Json doc = Json::parse(read(dir + "/scene.gltf"));
    EXPECT_EQ(doc["buffers"][0]["uri"], "scene.bin");
    EXPECT_EQ(doc["buffers"][1]["uri"], "other.bin");
    EXPECT_EQ(doc["buffers"][2]["uri"], 7);

    ASSERT_TRUE(write_file(dir + "/plain.gltf", "not json").ok());
    // A document that is not JSON is left untouched, and the call still succeeds.
    EXPECT_TRUE(rewrite_gltf_buffer_uri(dir + "/plain.gltf", "/staged/model.gltf").ok());
    EXPECT_EQ(read(dir + "/plain.gltf"), "not json");

    // The document is written back without following a link put in its place.
    const std::string linked_doc = R"({"buffers":[{"uri":"model.bin"}]})";
    ASSERT_TRUE(write_file(dir + "/real.gltf", linked_doc).ok());
    ASSERT_EQ(symlink((dir + "/real.gltf").c_str(), (dir + "/linked.gltf").c_str()), 0);
    // The rewrite does not follow the link at linked.gltf. It fails with ELOOP, and the real
    // document keeps its bytes.
    auto linked = rewrite_gltf_buffer_uri(dir + "/linked.gltf", "/staged/model.gltf");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), "update exported glTF " + dir + "/linked.gltf: " + os_message(ELOOP));
    EXPECT_EQ(read(dir + "/real.gltf"), linked_doc);
}

TEST_F(ExportArtifact, GltfCarriesEveryReferencedFileOrRefuses) {
    std::string dir;
    std::string job_id = gltf_job(
        R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"images":[{"uri":"textures/wood.png"}]})",
        &dir);
    ASSERT_TRUE(create_directories(dir + "/textures").ok());
    ASSERT_TRUE(write_file(dir + "/textures/wood.png", "PNG").ok());
    // The image path textures/wood.png stays relative to the exported document, so the texture
    // lands in a textures folder beside scene.gltf.
    auto result = run(job_id, out("scene.gltf"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read(out("textures/wood.png")), "PNG");
    EXPECT_EQ(read(out("scene.bin")), "buffer-bytes");

    // The same model without its texture is refused, and nothing is written.
    ASSERT_TRUE(remove_path(dir + "/textures/wood.png").ok());
    // The reference is checked before anything is written, so second is never created. The refusal
    // is still logged, with code ARTIFACT_NOT_READY.
    auto refused = run(job_id, out("second/scene.gltf"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "ARTIFACT_NOT_READY: glTF 引用的文件不存在: textures/wood.png");
    EXPECT_FALSE(exists(out("second")));
    EXPECT_EQ(export_rows().back().error_code, "ARTIFACT_NOT_READY");
}

// glTF lets readers ignore a leading byte-order mark: the staged document is read with or without
// one (validation, referenced files, the buffer rewrite).
TEST_F(ExportArtifact, GltfIsReadWithOrWithoutAByteOrderMark) {
    // The same document is staged twice, once plain and once prefixed with the three UTF-8
    // byte-order-mark bytes. Each run exports into its own folder, so the two runs cannot
    // conflict.
    for (std::string bom : {std::string(), std::string("\xEF\xBB\xBF")}) {
        SCOPED_TRACE(bom.empty() ? "without" : "with");
        std::string dir;
        std::string job_id = gltf_job(
            bom + R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"images":[{"uri":"wood.png"}]})", &dir);
        ASSERT_TRUE(write_file(dir + "/wood.png", "PNG").ok());
        // Both spellings pass validation, and in both the rewrite still finds and renames the
        // buffer uri.
        EXPECT_TRUE(valid_staged_gltf(dir + "/model.gltf"));
        std::string folder = bom.empty() ? "plain" : "bom";
        auto result = run(job_id, out(folder + "/scene.gltf"));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(read(out(folder + "/wood.png")), "PNG");
        EXPECT_EQ(Json::parse(read(out(folder + "/scene.gltf")))["buffers"][0]["uri"], "scene.bin");
    }
}

// An image uri is resolved as the preview resolves it: the file named as written, else the file
// its percent-decoded form names.
TEST_F(ExportArtifact, GltfImageUrisResolveAsThePreviewResolvesThem) {
    struct Case {
        const char *name;
        const char *uri;
        const char *staged_file;  // relative to the staged document
        const char *exported_file;
    };
    // Each case stages one image at staged_file and expects its copy at exported_file, relative to
    // the exported document.
    const Case cases[] = {
        {"encoded blank", "a%20b.png", "a b.png", "a b.png"},
        {"encoded name in a folder", "tex/w%C3%BCrfel.png", "tex/w\xC3\xBCrfel.png", "tex/w\xC3\xBCrfel.png"},
        {"encoded slash", "tex%2Fwood.png", "tex/wood.png", "tex/wood.png"},
        {"literal percent name", "a%20b.png", "a%20b.png", "a%20b.png"},
    };
    // In the slash case the decoded %2F makes a folder path. In the last case the file is
    // literally named a%20b.png, so the name as written wins over its decoded form.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir;
        std::string job_id = gltf_job(std::string(R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"images":[{"uri":")") +
                                          c.uri + R"("}]})",
                                      &dir);
        ASSERT_TRUE(create_directories(parent_dir(dir + "/" + c.staged_file)).ok());
        ASSERT_TRUE(write_file(dir + "/" + c.staged_file, "PNG").ok());
        // Each case exports into its own folder, case0 to case3, so targets from earlier cases
        // never conflict.
        std::string folder = "case" + std::to_string(n++);
        auto result = run(job_id, out(folder + "/scene.gltf"));
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(read(out(folder + "/" + c.exported_file)), "PNG");
    }

    // A decoded form that climbs out of the output is no reference.
    std::string dir;
    std::string job_id =
        gltf_job(R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"images":[{"uri":"%2E%2E/x.png"}]})", &dir);
    // The decoded uri names a file one level above the staged folder. That file exists, yet the
    // reference is refused, and the error quotes the uri as written.
    ASSERT_TRUE(write_file(parent_dir(dir) + "/x.png", "PNG").ok());
    auto refused = run(job_id, out("escape/scene.gltf"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "ARTIFACT_NOT_READY: glTF 引用的文件不存在: %2E%2E/x.png");
}

TEST_F(ExportArtifact, ShapefileCopiesThePresentSidecarsAndCountsAllSixAsConflicts) {
    std::string job_id;
    std::string dir = new_attempt(&job_id);
    // Only shp, shx and dbf are staged. The stem is artifact, and the export renames each sidecar
    // to the destination stem, roads.
    for (const char *ext : {"shp", "shx", "dbf"})
        ASSERT_TRUE(write_file(dir + "/artifact." + ext, std::string("staged-") + ext).ok());
    insert_job(job_id, "SHP", dir + "/artifact.shp");

    // roads.prj is not staged, yet an existing one still counts as a conflict.
    ASSERT_TRUE(write_file(out("roads.prj"), "old projection").ok());
    auto conflict = run(job_id, out("roads.shp"));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error(), "OUTPUT_CONFLICT: 输出已存在: " + out("roads.prj"));
    // Nothing is copied when any sidecar conflicts.
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"roads.prj"});

    // With overwrite set, the stale roads.prj is removed too, leaving exactly the three staged
    // sidecars under the new stem.
    auto replaced = run(job_id, out("roads.shp"), true);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(entries(out_dir()), (std::vector<std::string>{"roads.dbf", "roads.shp", "roads.shx"}));
    EXPECT_EQ(read(out("roads.dbf")), "staged-dbf");
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].error_code, "OUTPUT_CONFLICT");
    EXPECT_EQ(rows[1].status, "exported");
}

TEST_F(ExportArtifact, TilesDirectoryIsCopiedWithItsTree) {
    std::string job_id = tiles_job();
    // The destination names the folder itself. Its subtree and tileset.json are copied as they
    // are, and nothing else appears beside it.
    auto result = run(job_id, out("city-3dtiles"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read(out("city-3dtiles/tiles/0/1.b3dm")), "b3dm-1");
    EXPECT_EQ(read(out("city-3dtiles/tileset.json")), R"({"asset":{"version":"1.0"}})");
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"city-3dtiles"});
}

// Many files in nested folders, copied on several cores at once: every byte and permission
// arrives, and a link anywhere in the tree still refuses the whole export and leaves nothing.
TEST_F(ExportArtifact, AWideTreeArrivesWholeAndALinkAnywhereRefusesIt) {
    std::string staged;
    std::string tiles = tiles_job(&staged);
    std::vector<std::string> files;
    // 24 folders of 25 files make 600 files, spread over 6 parent folders by d % 6. Each file
    // starts with its own relative path followed by f*97 padding bytes, so f = 24 adds 2328 bytes
    // and no two files share contents.
    for (int d = 0; d < 24; ++d)
        for (int f = 0; f < 25; ++f) {
            std::string rel = "wide/" + std::to_string(d % 6) + "/" + std::to_string(d) + "/" + std::to_string(f) + ".b3dm";
            ASSERT_TRUE(create_directories(parent_dir(staged + "/" + rel)).ok());
            ASSERT_TRUE(write_file(staged + "/" + rel, rel + std::string(static_cast<size_t>(f) * 97, 'x')).ok());
            files.push_back(rel);
        }
    // One file is given mode 0640 to check that permission bits arrive file by file.
    ASSERT_EQ(chmod((staged + "/" + files[7]).c_str(), 0640), 0);
    ASSERT_TRUE(run(tiles, out("city-3dtiles")).ok());
    for (const std::string &rel : files)
        ASSERT_EQ(read(out("city-3dtiles/" + rel)), read(staged + "/" + rel)) << rel;
    struct stat st;
    ASSERT_EQ(stat(out("city-3dtiles/" + files[7]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // After a good export, a link is added deep in the last folder. The refusal names its staged
    // path, and again-3dtiles is not left behind.
    ASSERT_EQ(symlink("/etc/passwd", (staged + "/wide/5/23/zz-link.b3dm").c_str()), 0);
    auto refused = run(tiles, out("again-3dtiles"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "refusing to publish symbolic link: " + staged + "/wide/5/23/zz-link.b3dm");
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"city-3dtiles"});
}

TEST_F(ExportArtifact, ConflictListsEveryExistingTargetAndTouchesNothing) {
    std::string job_id = gltf_job(kGltf);
    ASSERT_TRUE(write_file(out("scene.gltf"), "old gltf").ok());
    ASSERT_TRUE(write_file(out("scene.bin"), "old bin").ok());
    auto result = run(job_id, out("scene.gltf"));
    ASSERT_FALSE(result.ok());
    // Every target is checked before writing. Both scene.gltf and scene.bin are listed,
    // comma-separated and in that order, and neither old file changes.
    EXPECT_EQ(result.error(), "OUTPUT_CONFLICT: 输出已存在: " + out("scene.gltf") + ", " + out("scene.bin"));
    EXPECT_EQ(read(out("scene.gltf")), "old gltf");
    EXPECT_EQ(read(out("scene.bin")), "old bin");
    EXPECT_EQ(export_rows().at(0).error_code, "OUTPUT_CONFLICT");
}

TEST_F(ExportArtifact, OverwriteReplacesFilesDirectoriesAndLinksWithoutFollowingThem) {
    std::string glb = glb_job("NEW");
    ASSERT_TRUE(write_file(out("model.glb"), "OLD").ok());
    // With overwrite set, a plain existing file is replaced.
    ASSERT_TRUE(run(glb, out("model.glb"), true).ok());
    EXPECT_EQ(read(out("model.glb")), "NEW");

    // A link at the destination is replaced as a link; the file it pointed at keeps its bytes.
    ASSERT_TRUE(write_file(out("elsewhere.glb"), "PRECIOUS").ok());
    ASSERT_EQ(symlink(out("elsewhere.glb").c_str(), out("linked.glb").c_str()), 0);
    ASSERT_TRUE(run(glb, out("linked.glb"), true).ok());
    EXPECT_EQ(read(out("elsewhere.glb")), "PRECIOUS");
    struct stat st;
    // lstat rather than stat shows that linked.glb is now a regular file, not the old link.
    ASSERT_EQ(lstat(out("linked.glb").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read(out("linked.glb")), "NEW");

    // A folder result replaces an old folder as a whole.
    std::string tiles = tiles_job();
    // old-only exists only in the old folder. Its absence afterwards shows the folder was replaced
    // whole, not merged.
    ASSERT_TRUE(create_directories(out("city/old-only")).ok());
    ASSERT_TRUE(run(tiles, out("city"), true).ok());
    EXPECT_FALSE(exists(out("city/old-only")));
    EXPECT_EQ(read(out("city/tiles/0/0.b3dm")), "b3dm-0");
    EXPECT_EQ(entries(out_dir()), (std::vector<std::string>{"city", "elsewhere.glb", "linked.glb", "model.glb"}));
}

TEST_F(ExportArtifact, SingleFileResultNeverReplacesAFolder) {
    std::string glb = glb_job();
    ASSERT_TRUE(create_directories(out("model.glb/keep")).ok());
    // Even with overwrite set, a file result whose target is an existing folder is refused as a
    // conflict, and the folder keeps its contents.
    auto result = run(glb, out("model.glb"), true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("OUTPUT_CONFLICT: ", 0), 0u) << result.error();
    EXPECT_TRUE(exists(out("model.glb/keep")));
}

TEST_F(ExportArtifact, LinkInsideTheStagedOutputIsRefusedAndTheOldCopySurvives) {
    std::string staged;
    std::string job_id = tiles_job(&staged);
    ASSERT_EQ(symlink("/etc/passwd", (staged + "/tiles/0/z-link.b3dm").c_str()), 0);
    ASSERT_TRUE(create_directories(out("city/previous")).ok());

    // With overwrite set the conflict check passes, and the link is refused during the copy. The
    // old city folder survives, and the failure is logged under the generic EXPORT_FAILED code.
    auto result = run(job_id, out("city"), true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "refusing to publish symbolic link: " + staged + "/tiles/0/z-link.b3dm");
    EXPECT_TRUE(exists(out("city/previous")));
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"city"});  // the partial copy is gone
    auto rows = export_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "failed");
    EXPECT_EQ(rows[0].error_code, "EXPORT_FAILED");
}

TEST_F(ExportArtifact, DestinationsOverlappingPrivateDataAreRefusedUntouched) {
    std::string staged;
    std::string job_id = tiles_job(&staged);
    std::string glb = glb_job();
    struct Case {
        std::string job, destination;
    } cases[] = {
        {job_id, staged},                      // the staged output itself
        {job_id, staged + "/copy"},            // inside it
        {glb, data_dir() + "/exports/x.glb"},  // inside the application data
        {job_id, m_dir.path()},                // containing the application data
        {job_id, data_dir() + "/../data"},     // the same, spelled with ".."
    };
    // Each case sets overwrite, so the conflict check cannot be what stops it. All five are
    // refused with OUTPUT_PERMISSION_DENIED.
    for (const auto &c : cases) {
        auto result = run(c.job, c.destination, true);
        ASSERT_FALSE(result.ok()) << c.destination;
        EXPECT_EQ(result.error().rfind("OUTPUT_PERMISSION_DENIED: ", 0), 0u) << result.error();
    }
    // Afterwards the staged output and the job database still exist, and no exports folder has
    // been made inside the data directory.
    EXPECT_TRUE(exists(staged + "/tileset.json"));
    EXPECT_TRUE(exists(data_dir() + "/jobs.sqlite3"));
    EXPECT_FALSE(exists(data_dir() + "/exports"));

    // Through a link to the data directory, too.
    ASSERT_EQ(symlink(data_dir().c_str(), out("data-link").c_str()), 0);
    // A destination reached through a link into the data directory is refused as well.
    auto linked = run(glb, out("data-link/x.glb"));
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().rfind("OUTPUT_PERMISSION_DENIED: ", 0), 0u);
}

TEST_F(ExportArtifact, FailuresNameTheChosenTargetAndNulBytesNeverCutAPathShort) {
    // A tree copied under a temporary name reports the name the user chose when it fails.
    std::string tiles = tiles_job();
    // /proc refuses folder creation. The error quotes the path the user chose, and the log row
    // stores only the code.
    auto proc = run(tiles, "/proc/city-3dtiles");
    ASSERT_FALSE(proc.ok());
    EXPECT_EQ(proc.error().rfind("create output directory /proc/city-3dtiles: ", 0), 0u) << proc.error();
    EXPECT_EQ(export_rows().back().error_code, "EXPORT_FAILED");  // a code, never a path

    std::string glb = glb_job();
    std::string staged = jobs->get(glb).value()->output;
    // Both destinations are built with explicit lengths so they keep an embedded NUL. Each
    // expected error quotes the full path, NUL included, followed by EINVAL.
    const std::string invalid = ": " + os_message(EINVAL);
    struct Case {
        std::string destination, error;
    } cases[] = {
        {out_dir() + std::string("/a\0b.glb", 8), "copy staged output " + out_dir() + std::string("/a\0b.glb", 8) + invalid},
        {out_dir() + std::string("/a\0/b.glb", 9), "create export directory " + out_dir() + std::string("/a\0", 3) + invalid},
    };
    // In the first case the NUL is in the file name, so the copy step fails. In the second it is
    // in a folder name, so creating that folder fails and the error names the path only up to that
    // folder.
    for (const auto &c : cases) {
        auto result = run(glb, c.destination, true);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    // Neither case leaves anything in the output folder.
    EXPECT_TRUE(entries(out_dir()).empty());
}

// The folder the user named is flipped with a link to another folder while the window exports into
// it: each export answered as done lands whole in the one folder it opened, a failed one nowhere,
// and no hidden copy is left in either folder.
TEST_F(ExportArtifact, AFolderFlippedDuringExportsNeverSplitsOrRedirectsOne) {
    std::string gltf = gltf_job(kGltf);
    const std::string proj = out("proj"), flip = out("flip"), elsewhere = m_dir / "elsewhere";
    ASSERT_TRUE(create_directories(proj).ok());
    ASSERT_TRUE(create_directories(elsewhere).ok());
    ASSERT_EQ(symlink(elsewhere.c_str(), flip.c_str()), 0);
    // The flipper is given proj, the link flip to elsewhere, and two 700-microsecond intervals. It
    // is stopped before either folder is listed.
    PathFlipper flipper(proj, flip, std::chrono::microseconds(700), std::chrono::microseconds(700));
    std::vector<std::string> answered;
    // 120 exports are tried. Only those answered as ok are checked afterwards, and at least one
    // must be.
    for (int i = 0; i < 120; ++i) {
        std::string name = "m" + std::to_string(i);
        if (run(gltf, proj + "/" + name + ".gltf").ok())
            answered.push_back(name);
    }
    flipper.stop();

    EXPECT_FALSE(answered.empty());
    auto in_real = entries(proj), in_elsewhere = entries(elsewhere);
    auto has = [](const std::vector<std::string> &names, const std::string &name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const std::string &name : answered) {
        // Each answered export must have both its .gltf and its .bin in exactly one of the two
        // folders, never split between them.
        bool here = has(in_real, name + ".gltf") && has(in_real, name + ".bin");
        bool there = has(in_elsewhere, name + ".gltf") && has(in_elsewhere, name + ".bin");
        EXPECT_TRUE(here != there) << name;
    }
    EXPECT_EQ(in_real.size() + in_elsewhere.size(), 2 * answered.size());  // nothing else, hidden or not
}

// An export whose log row cannot be written is withdrawn: the answer, the log and the files agree,
// and the user's old file is back where it was.
TEST_F(ExportArtifact, AnUnwritableLogWithdrawsTheCopyAndPutsTheOldFileBack) {
    std::string a = glb_job("A", "/in/a.obj");
    std::string b = glb_job("B", "/in/b.obj");
    // The trigger aborts every insert into export_events, so every export below fails at the log
    // step.
    ASSERT_TRUE(jobs->store()->write_synced([](Database &db) {
                      return db.exec("CREATE TRIGGER no_log BEFORE INSERT ON export_events "
                                     "BEGIN SELECT RAISE(ABORT, 'log refused'); END");
                  }).ok());
    const std::string refused = "record export event: log refused";

    auto copied = run(a, out("a.glb"));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), refused);
    // The copy that did land is withdrawn, so the target does not exist.
    EXPECT_FALSE(exists(out("a.glb")));
    auto again = run(a, out("a.glb"));  // no conflict with a copy nobody recorded
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), refused);

    ASSERT_TRUE(write_file(out("old.glb"), "OLD").ok());
    auto replaced = run(a, out("old.glb"), true);
    ASSERT_FALSE(replaced.ok());
    // The replaced file is put back, so OLD is read again.
    EXPECT_EQ(read(out("old.glb")), "OLD");

    // The batch stops at the first row it cannot write; later jobs are not exported.
    auto batch = export_batch_blocking(*jobs, *auth, {{b, a}, out("batch"), false});
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), refused);
    EXPECT_FALSE(exists(out("batch")));  // the folder it made, left empty, goes too

    auth->adopt_session({"sub-1", std::nullopt, std::nullopt, std::nullopt, now() + 3600});
    // The desktop backend path with a signed-in subject is withdrawn the same way.
    // destination_folder supplies the folder value that execute takes alongside the file name.
    ExportFolder folder = destination_folder(out("agent.glb")).value();
    auto agent = make_desktop_export_backend(jobs, auth)->execute("sub-1", b, folder, "agent.glb", false);
    ASSERT_FALSE(agent.ok());
    EXPECT_EQ(agent.error(), refused);
    EXPECT_FALSE(exists(out("agent.glb")));
    // Across all these calls no row exists, and only the pre-existing old.glb remains.
    EXPECT_TRUE(export_rows().empty());
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"old.glb"});  // nothing hidden left behind
}

// The same with the store's write lock held by another process past the busy timeout.
TEST_F(ExportArtifact, ALogLockedByAnotherProcessWithdrawsTheCopy) {
    std::string a = glb_job("A", "/in/a.obj");
    ASSERT_TRUE(write_file(out("a.glb"), "OLD").ok());
    WriteLockHolder holder;
    // The holder takes the store's write lock and keeps it through the export. It is released
    // before the assertions, so a failing assertion cannot leave it held.
    ASSERT_TRUE(holder.hold(jobs->database_path()));
    auto locked = run(a, out("a.glb"), true);
    holder.release();
    ASSERT_FALSE(locked.ok());
    // Only the prefix of the message is compared. The restored file, the folder listing and the
    // empty log show that the copy was withdrawn.
    EXPECT_EQ(locked.error().rfind("record export event: database is locked", 0), 0u) << locked.error();
    EXPECT_EQ(read(out("a.glb")), "OLD");
    EXPECT_EQ(entries(out_dir()), std::vector<std::string>{"a.glb"});
    EXPECT_TRUE(export_rows().empty());

    // Once the lock is free, the same export succeeds and writes one exported row.
    auto exported = run(a, out("a.glb"), true);
    ASSERT_TRUE(exported.ok()) << exported.error();
    EXPECT_EQ(read(out("a.glb")), "A");
    ASSERT_EQ(export_rows().size(), 1u);
    EXPECT_EQ(export_rows()[0].status, "exported");
}

TEST_F(ExportArtifact, APoisonedStoreAnswersItsTextAndCopiesNothing) {
    std::string glb = glb_job();
    // A writer that throws out of write_synced is caught here. The export that follows gets the
    // poisoned-lock text and copies nothing.
    try {
        (void)jobs->store()->write_synced([](Database &) -> Status { throw std::runtime_error("holder failed"); });
    } catch (const std::runtime_error &) {
    }
    auto result = run(glb, out("x.glb"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "jobs database lock poisoned");
    EXPECT_TRUE(entries(out_dir()).empty());
}

TEST(ExportCopy, CopyKeepsPermissionBitsAndRefusesLinksAndPipes) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir / "run.sh", "#!/bin/sh\n").ok());
    ASSERT_EQ(chmod((dir / "run.sh").c_str(), 0750), 0);
    // Copied as an export copies: into an entry of the open target folder.
    auto copy_path = [](const std::string &source, const std::string &target) {
        UniqueFd folder(open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(folder.ok()) << parent_dir(target);
        return copy_path_at(source, folder.get(), file_name(target).value_or(""), target);
    };
    ASSERT_TRUE(create_directories(dir / "deep/er").ok());
    ASSERT_TRUE(copy_path(dir / "run.sh", dir / "deep/er/run.sh").ok());
    struct stat st;
    ASSERT_EQ(stat((dir / "deep/er/run.sh").c_str(), &st), 0);
    // The copy keeps mode 0750 from run.sh.
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // A relative link is refused by its own path, without being followed.
    ASSERT_EQ(symlink("run.sh", (dir / "link").c_str()), 0);
    auto link = copy_path(dir / "link", dir / "copy");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), "refusing to publish symbolic link: " + (dir / "link"));

    // A named pipe is neither a file nor a folder, so it is refused.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto pipe = copy_path(dir / "pipe", dir / "pipe-copy");
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error(), "staged output is neither a file nor a directory: " + (dir / "pipe"));

    // A missing source fails at the inspect step. Only the prefix is compared, since the rest is
    // system text.
    auto missing = copy_path(dir / "nothing", dir / "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("inspect staged output " + (dir / "nothing") + ": ", 0), 0u);
}

class Reveal : public ExportFixture {
protected:
    void SetUp() override {
        ExportFixture::SetUp();
        // Stand-ins for the desktop tools, recording their arguments; the record appears whole
        // (renamed into place), so a reader that sees it can read it at once.
        std::string bin = m_dir / "bin";
        ASSERT_TRUE(create_directories(bin).ok());
        for (const char *tool : {"xdg-open", "gdbus"}) {
            std::string record = m_dir / (std::string(tool) + ".args");
            // The stub writes its arguments one per line to a .part file and then renames it, so
            // wait_for_args never reads a half-written record.
            std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part' && mv '" + record + ".part' '" +
                                 record + "'\n";
            if (std::string(tool) == "gdbus")
                script += "exit 1\n";  // no FileManager1 on this bus
            ASSERT_TRUE(write_file(bin + "/" + tool, script).ok());
            ASSERT_EQ(chmod((bin + "/" + tool).c_str(), 0755), 0);
        }
        const char *path = getenv("PATH");
        m_saved_path = path ? path : "";
        // The stub folder goes first in PATH so the reveal starts these stubs. TearDown restores
        // the old value.
        setenv("PATH", (bin + ":" + m_saved_path).c_str(), 1);
    }
    void TearDown() override {
        // Every tool the reveal started has ended and been reaped before the test ends.
        EXPECT_TRUE(m_reaper.join_within(std::chrono::seconds(20)));
        setenv("PATH", m_saved_path.c_str(), 1);
    }

    // Reveals through the fixture's reaper, so TearDown can wait for every tool that was started.
    Status reveal(const std::string &job_id) { return reveal_exported_output(*jobs, job_id, m_reaper); }

    // Polls every 20 ms, up to 250 times (about five seconds). Returns a marker text if the tool
    // never wrote its record.
    std::string wait_for_args(const std::string &tool) {
        for (int i = 0; i < 250; ++i) {
            if (exists(m_dir / (tool + ".args")))
                return read(m_dir / (tool + ".args"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "<not started>";
    }

    std::string m_saved_path;
    ChildReaper m_reaper{"vaxo-test-revl", "file manager"};
};

TEST_F(Reveal, OpensTheFolderOfTheNewestExportedCopy) {
    std::string job_id = glb_job();
    // Before any export there is no exported copy, so the reveal fails.
    auto none = reveal(job_id);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "没有找到已导出的本地产物");

    ASSERT_TRUE(create_directories(out("old")).ok());
    ASSERT_TRUE(create_directories(out("new")).ok());
    // Exports to old and then to new succeed. The third export conflicts with the second and
    // fails.
    ASSERT_TRUE(export_artifact_blocking(*jobs, *auth, {job_id, out("old/model.glb"), false}).ok());
    ASSERT_TRUE(export_artifact_blocking(*jobs, *auth, {job_id, out("new/model.glb"), false}).ok());
    ASSERT_FALSE(export_artifact_blocking(*jobs, *auth, {job_id, out("new/model.glb"), false}).ok());
    // Age the first row so the order does not rest on the clock's second.
    ASSERT_TRUE(jobs->store()->write_synced([&](Database &db) {
                      return db.exec("UPDATE export_events SET created_at=created_at-100 WHERE destination='" +
                                     out("old/model.glb") + "'");
                  }).ok());

    // With no session bus address, the reveal reaches xdg-open, which receives the folder new.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(reveal(job_id).ok());
    EXPECT_EQ(wait_for_args("xdg-open"), out("new") + "\n");  // the folder, never the file

    // Once the newest copy is deleted, the reveal fails and names that copy, rather than opening
    // the older one.
    ASSERT_TRUE(remove_path(out("new/model.glb")).ok());
    auto gone = reveal(job_id);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "output does not exist: " + out("new/model.glb"));
}

TEST_F(Reveal, AsksTheFileManagerFirstAndFallsBackToTheFolder) {
    std::string job_id = glb_job();
    ASSERT_TRUE(export_artifact_blocking(*jobs, *auth, {job_id, out("a b/model.glb"), false}).ok());
    // The bus address points nowhere. The gdbus stub still records its call and exits 1.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ASSERT_TRUE(reveal(job_id).ok());
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string gdbus = wait_for_args("gdbus");
    // The item is passed as a file URI with its blank percent-encoded. After gdbus fails, xdg-open
    // receives the folder a b as a plain path.
    EXPECT_NE(gdbus.find("org.freedesktop.FileManager1.ShowItems\n['file://" + out_dir() + "/a%20b/model.glb']\n"),
              std::string::npos)
        << gdbus;
    EXPECT_EQ(wait_for_args("xdg-open"), out("a b") + "\n");
}

}  // namespace
}  // namespace vaxo
