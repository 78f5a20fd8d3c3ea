/*
 * Tests how preview_response maps a URI of the form "/<job id>/<asset>" to a file in that job's
 * output: which job formats and states may be previewed, which asset names are served, and the
 * status, body and headers of each answer. The fixture stores several jobs. One is a single GLB
 * file. One is a glTF model that references its buffer and texture, but also a private
 * request.json and a symlink to it. One is a tiles folder holding an upper-case name, a name with
 * a plus and a symlink leading outside it. The rest are a failed job, a shapefile job and a job
 * whose format is written in capitals.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "delivery/preview.h"
#include "export_fixture.h"

namespace vaxo {
namespace {

class Preview : public ExportFixture {
protected:
    void SetUp() override {
        ExportFixture::SetUp();
        // glb_job and the tiles_job call below come from ExportFixture; the tiles cases below
        // expect tileset.json and tiles/0/0.b3dm to be in the folder it fills.
        glb = glb_job("GLB-BYTES");

        std::string dir = new_attempt(&gltf);
        ASSERT_TRUE(write_file(dir + "/model.gltf", kGltf).ok());
        ASSERT_TRUE(write_file(dir + "/model.bin", "BIN").ok());
        ASSERT_TRUE(create_directories(dir + "/textures").ok());
        ASSERT_TRUE(write_file(dir + "/textures/a.png", "PNG").ok());
        // This request holds no model data, yet kGltf lists it among its images; the cases below
        // expect it to be refused all the same.
        ASSERT_TRUE(write_file(dir + "/request.json", "{\"input\":\"/secret\"}").ok());
        // The link is relative, so alias.png resolves to the request.json beside it, and the model
        // references it as an image.
        ASSERT_EQ(symlink("request.json", (dir + "/alias.png").c_str()), 0);
        insert_job(gltf, "gltf", dir + "/model.gltf");

        tiles = tiles_job(&tiles_dir);
        ASSERT_TRUE(write_file(tiles_dir + "/MODEL.GLB", "UPPER").ok());
        ASSERT_TRUE(write_file(tiles_dir + "/a+b.json", "PLUS").ok());
        // This file lies in the fixture's own directory, beside the tiles folder rather than
        // inside it; the absolute link below points at it.
        ASSERT_TRUE(write_file(m_dir / "outside.json", "OUTSIDE").ok());
        ASSERT_EQ(symlink((m_dir / "outside.json").c_str(), (tiles_dir + "/escape.json").c_str()), 0);

        std::string failed_dir = new_attempt(&failed);
        ASSERT_TRUE(write_file(failed_dir + "/x.glb", "x").ok());
        // A job marked "failed" whose file exists, so a refusal can only come from its state.
        insert_job(failed, "shp", failed_dir + "/x.glb", "failed");
        std::string shp_dir = new_attempt(&shp);
        insert_job(shp, "shp", shp_dir + "/artifact.shp");
        std::string upper_dir = new_attempt(&upper);
        ASSERT_TRUE(write_file(upper_dir + "/model.glb", "UPPER-FORMAT").ok());
        // The format is stored as "GLB" in capitals, and the case below expects it to be served
        // like "glb".
        insert_job(upper, "GLB", upper_dir + "/model.glb", "succeeded");
    }

    // The model references four URIs: its buffer, one real texture, the private request and the
    // symlink to it.
    static constexpr const char *kGltf =
        R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"images":[{"uri":"textures/a.png"},{"uri":"request.json"},)"
        R"({"uri":"alias.png"}]})";
    std::string glb, gltf, tiles, tiles_dir, failed, shp, upper;
};

// The expected answer for one URI; content_type stays empty for errors, whose headers are checked
// against a fixed list.
struct Expect {
    int status;
    std::string body;          // the file's bytes or the message
    std::string content_type;  // for 200
};

TEST_F(Preview, RawPathsAnswerExactlyTheirFileOrTheirFailure) {
    const std::string enoent = os_message(ENOENT);
    // A failed read reports the canonical path of the folder, so the expected message is built
    // from it rather than from tiles_dir.
    const std::string real_tiles = canonical_path(tiles_dir).value();
    struct Case {
        std::string uri;
        Expect expect;
    } cases[] = {
        {"vaxo-preview://localhost/" + glb + "/root", {200, "GLB-BYTES", "model/gltf-binary"}},
        {"vaxo-preview://localhost/" + glb + "/root?x=1", {200, "GLB-BYTES", "model/gltf-binary"}},
        {"/" + glb + "/root#frag", {200, "GLB-BYTES", "model/gltf-binary"}},
        {"vaxo-preview:/" + glb + "/root", {200, "GLB-BYTES", "model/gltf-binary"}},
        {"vaxo-preview://localhost/" + glb, {404, "invalid preview asset path", ""}},
        {"vaxo-preview://localhost/" + glb + "/", {404, "invalid preview asset path", ""}},
        {"/" + glb + "/ROOT", {404, "single-file preview has no external assets", ""}},
        {"/" + glb + "/textures/a.png", {404, "single-file preview has no external assets", ""}},
        {"/" + upper + "/root", {200, "UPPER-FORMAT", "model/gltf-binary"}},
        {"/" + gltf + "/root", {200, kGltf, "application/json"}},
        {"/" + gltf + "/model.bin", {200, "BIN", "application/octet-stream"}},
        {"/" + gltf + "//textures//a.png", {200, "PNG", "image/png"}},
        {"/" + gltf + "/textures/./a.png", {200, "PNG", "image/png"}},
        {"/" + gltf + "/textures%2Fa.png", {200, "PNG", "image/png"}},
        {"/" + gltf + "/request.json", {404, "preview asset is not referenced by the model", ""}},  // named, still private
        {"/" + gltf + "/alias.png", {404, "preview asset is not referenced by the model", ""}},
        {"/" + gltf + "/model.gltf", {200, kGltf, "application/json"}},
        {"/" + gltf + "/model.gltf/x", {404, "preview asset is not referenced by the model", ""}},
        {"/" + gltf + "/%2E%2E/x", {404, "invalid preview asset path", ""}},
        {"/" + gltf + "/./model.bin", {404, "invalid preview asset path", ""}},
        {"/" + gltf + "/a/../model.bin", {404, "invalid preview asset path", ""}},
        {"/" + tiles + "/tileset.json", {200, R"({"asset":{"version":"1.0"}})", "application/json"}},
        {"/" + tiles + "/tiles%2F0/0.b3dm", {200, "b3dm-0", "application/octet-stream"}},
        {"/" + tiles + "/MODEL.GLB", {200, "UPPER", "model/gltf-binary"}},
        {"/" + tiles + "/a+b.json", {200, "PLUS", "application/json"}},
        {"/" + tiles + "/a%2Bb.json", {200, "PLUS", "application/json"}},
        {"/" + tiles + "/escape.json", {404, "preview asset escapes the output directory", ""}},
        {"/" + tiles + "/root", {404, "open preview asset root: " + enoent, ""}},
        {"/" + tiles + "/missing%20tile.b3dm", {404, "open preview asset missing tile.b3dm: " + enoent, ""}},
        {"/" + tiles + "/tiles", {404, "read preview asset " + real_tiles + "/tiles: " + os_message(EISDIR), ""}},
        // A decoded NUL never cuts the path short to an existing file.
        {"/" + tiles + "/tileset.json%00.png",
         {404, std::string("open preview asset tileset.json\0.png: ", 38) + os_message(EINVAL), ""}},
        {"/job-1-none/root", {404, "preview job was not found", ""}},
        {"/" + failed + "/root", {404, "preview is available only for validated artifacts", ""}},
        {"/" + shp + "/root", {404, "preview is not available for this output format", ""}},
    };
    // Every request carries a Range header for two bytes, yet each 200 answer is checked against
    // the whole file, so the range never narrows the body.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        PreviewResponse response = preview_response(*jobs, PreviewRequest{"GET", c.uri, {{"Range", "bytes=0-1"}}});
        ASSERT_EQ(response.status, c.expect.status) << response.body;
        if (c.expect.status == 200) {
            ASSERT_TRUE(response.file);
            // The file's size is checked before its bytes are read, so a size that disagrees with
            // the content is caught.
            EXPECT_EQ(response.file->size(), c.expect.body.size());
            EXPECT_EQ(read_preview_body(*response.file).value(), c.expect.body);
            // Successful answers add Cache-Control: no-store. Errors carry only the plain-text
            // type and the CORS header, in this exact order.
            EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", c.expect.content_type},
                                                    {"Access-Control-Allow-Origin", "*"},
                                                    {"Cache-Control", "no-store"}}));
        } else {
            EXPECT_FALSE(response.file);
            EXPECT_EQ(response.body, c.expect.body);
            EXPECT_EQ(response.headers, (HeaderList{{"Content-Type", "text/plain; charset=utf-8"},
                                                    {"Access-Control-Allow-Origin", "*"}}));
        }
    }
}

// A model document nested far deeper than any stack survives is refused by the JSON reader before
// it is built: the document itself is served as bytes, nothing it claims to reference is.
TEST_F(Preview, ADeeplyNestedModelIsNeverBuiltAndServesNoReferences) {
    // A job of its own, so the fixture's glTF job is left as it is.
    std::string deep_job;
    std::string dir = new_attempt(&deep_job);
    // 100000 opening brackets followed by 100000 closing ones form a valid but very deep value
    // under "extras".
    const std::string document = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"model.bin"}],"extras":)" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}";
    ASSERT_TRUE(write_file(dir + "/model.gltf", document).ok());
    ASSERT_TRUE(write_file(dir + "/model.bin", "BIN").ok());
    insert_job(deep_job, "gltf", dir + "/model.gltf");

    PreviewResponse root = preview_response(*jobs, PreviewRequest{"GET", "/" + deep_job + "/root", {}});
    ASSERT_EQ(root.status, 200);
    // The root is served whole, all 200000 brackets included, even though the model was never
    // built.
    EXPECT_EQ(root.file->size(), document.size());
    // model.bin is named in the document's buffers, but the document is never built, so the name
    // is never found and the asset is refused.
    PreviewResponse buffer = preview_response(*jobs, PreviewRequest{"GET", "/" + deep_job + "/model.bin", {}});
    EXPECT_EQ(buffer.status, 404);
    EXPECT_EQ(buffer.body, "preview asset is not referenced by the model");
}

TEST_F(Preview, MissingJobIdAnswers400WithoutHeaders) {
    // Each URI lacks a job id: an empty path, no path, a path made only of slashes, and a query
    // that names a job. The query never stands in for the path.
    for (const std::string uri : {"vaxo-preview://localhost/", "vaxo-preview://localhost", "/", "///", "/?job=x"}) {
        PreviewResponse response = preview_response(*jobs, PreviewRequest{"POST", uri, {}});
        EXPECT_EQ(response.status, 400) << uri;
        EXPECT_EQ(response.body, "missing job id");
        // Unlike the 404 answers, this one has no headers at all, not even the CORS header.
        EXPECT_TRUE(response.headers.empty());
    }
}

TEST_F(Preview, BodiesStreamIntoADescriptor) {
    // 3 << 20 is 3145728 bytes. Every 4096th byte becomes a letter: byte 0 is 'a', byte 4096 is
    // 'b', and byte 26 * 4096 is 'a' again. A chunk written in the wrong place or twice would
    // therefore break the comparison.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    ASSERT_TRUE(write_file(tiles_dir + "/big.b3dm", big).ok());
    PreviewResponse response = preview_response(*jobs, PreviewRequest{"GET", "/" + tiles + "/big.b3dm", {}});
    ASSERT_EQ(response.status, 200);
    std::string sink = m_dir / "sink";
    // The sink is truncated when opened, so only what write_preview_body writes is compared.
    int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_preview_body(*response.file, fd).ok());
    close(fd);
    EXPECT_EQ(read(sink), big);
}

TEST(PreviewContentType, ByTheLastExtensionIgnoringCase) {
    EXPECT_EQ(preview_content_type("/a/b.JPEG"), "image/jpeg");
    EXPECT_EQ(preview_content_type("/a/b.webp"), "image/webp");
    EXPECT_EQ(preview_content_type("/a/b.ktx2"), "image/ktx2");
    // Only the last extension counts: ".pnts" has no type, so the ".json" before it does not
    // apply.
    EXPECT_EQ(preview_content_type("/a/b.json.pnts"), "application/octet-stream");
    EXPECT_EQ(preview_content_type("/a/noext"), "application/octet-stream");
    // An extension holding a byte that is not ASCII matches nothing and falls back to
    // octet-stream.
    EXPECT_EQ(preview_content_type("/a/b.gl\xff"), "application/octet-stream");
}

}  // namespace
}  // namespace vaxo
