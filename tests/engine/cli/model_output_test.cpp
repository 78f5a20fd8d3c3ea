// What a model output holds, read back from the written glTF JSON: indexed meshes with one vertex
// per joined corner, morph targets as long as their mesh, text that is UTF-8, and a report that
// counts what was written.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "support/gltf_validator.h"
#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// A flat grid of n x n quads: (n+1)^2 shared corners, 2 n^2 triangles.
fs::path write_grid_obj(const fs::path &path, int n) {
    // Writes (n+1)^2 vertices row by row at x=i, y=j, z=0, then one quad per cell; for n=6 that is
    // 49 vertices and 36 quads, which split into the 72 triangles the cases expect.
    std::ofstream out(path);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) out << "v " << i << " " << j << " 0\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // OBJ indices start at 1: a is the cell's lower-left corner, a+1 its right neighbour,
            // a+n+2 the corner above that, and a+n+1 the corner above a; for n=6, cell (0,0) gives
            // "f 1 2 9 8".
            const int a = j * (n + 1) + i + 1;
            out << "f " << a << " " << a + 1 << " " << a + n + 2 << " " << a + n + 1 << "\n";
        }
    return path;
}

// Two triangles over five positions, the fifth a copy of the second, and one morph target; the
// buffer is inline (base64 of the little-endian floats and shorts below).
fs::path write_morph_gltf(const fs::path &path) {
    // The byte layout is 60 = 5 positions × 12, then 12 = 6 indices × 2, then 60 for the target,
    // 132 in all; the cases expect these 5 positions to become 4 vertices and 2 faces, with the
    // target shrinking to match.
    std::ofstream(path) << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"targets":[{"POSITION":2}]}],"weights":[0.5]}],
"buffers":[{"byteLength":132,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAACAPwAAgD8AAAAAAAAAAAAAgD8AAAAAAACAPwAAAAAAAAAAAAABAAIAAAACAAMAAAAAAAAAAAAAAIA/AAAAAAAAAAAAAIA/AAAAAAAAAAAAAIA/AAAAAAAAAAAAAIA/AAAAAAAAAAAAAIA/"}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":60},{"buffer":0,"byteOffset":60,"byteLength":12},{"buffer":0,"byteOffset":72,"byteLength":60}],
"accessors":[{"bufferView":0,"componentType":5126,"count":5,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
{"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"},
{"bufferView":2,"componentType":5126,"count":5,"type":"VEC3","min":[0,0,1],"max":[0,0,1]}]})";
    return path;
}

// Three triangles over three positions; two of them name position 9, which does not exist.
fs::path write_bad_index_gltf(const fs::path &path) {
    // The byte layout is 36 = 3 positions × 12, then 18 = 9 indices × 2, 54 in all; the test below
    // expects 1 face to survive and a warning counting 2 dropped.
    std::ofstream(path) << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],
"buffers":[{"byteLength":54,"uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAABAAIAAAABAAkACQABAAIA"}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":18}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
{"bufferView":1,"componentType":5123,"count":9,"type":"SCALAR"}]})";
    return path;
}

// A material named "café" in Latin-1, as older tools write it.
fs::path write_latin1_obj(const fs::path &dir) {
    // Binary mode writes the single byte \xE9 as it stands; newmtl and usemtl carry the same
    // bytes, so the face's material reference matches.
    std::ofstream(dir / "latin.mtl", std::ios::binary) << "newmtl caf\xE9\nKd 1 0 0\n";
    std::ofstream(dir / "latin.obj", std::ios::binary)
        << "mtllib latin.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl caf\xE9\nf 1 2 3\n";
    return dir / "latin.obj";
}

// The suite writes its four inputs once, into a shared temporary directory.
class ModelOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        grid = write_grid_obj(dir->path() / "grid.obj", 6);
        morph = write_morph_gltf(dir->path() / "morph.gltf");
        bad_index = write_bad_index_gltf(dir->path() / "bad-index.gltf");
        latin1 = write_latin1_obj(dir->path());
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static fs::path grid, morph, bad_index, latin1;
};
std::unique_ptr<TempDir> ModelOutput::dir;
// Out-of-class definitions for the static paths, which stay empty until SetUpTestSuite fills them.
fs::path ModelOutput::grid, ModelOutput::morph, ModelOutput::bad_index, ModelOutput::latin1;

// The written glTF document: the .gltf or .glb itself, or the tileset's content.
nlohmann::json written_document(const Conversion &c, const std::string &dst) {
    // For 3dtiles the output is a folder whose glTF content is model.glb; for the other formats
    // the output is the document itself.
    const fs::path file = dst == "3dtiles" ? c.output / "model.glb" : c.output;
    expect_valid_gltf(c.output);
    // An empty error is expected; callers must check is_discarded on the result, since parsing
    // runs with exceptions off.
    const GltfDocument doc = read_gltf_document(file);
    EXPECT_EQ(doc.error, "");
    // nlohmann's parser refuses text that is not UTF-8 as well as malformed JSON.
    return nlohmann::json::parse(doc.json_text, nullptr, false);
}

// For each case, sums vertices and faces over every primitive, checks that all attributes and
// morph targets share POSITION's count, and compares the totals with the expected values and with
// the report.
TEST_F(ModelOutput, MeshesKeepTheirIndexAndTheReportCountsTheWrittenFile) {
    struct Case {
        std::string name, src;
        fs::path input;
        std::string dst, output;
        std::uint64_t vertices, faces;
    };
    const std::vector<Case> cases = {
        {"grid to glb", "obj", grid, "glb", "artifact.glb", 49, 72},
        {"grid to gltf", "obj", grid, "gltf", "artifact.gltf", 49, 72},
        {"grid to tiles", "obj", grid, "3dtiles", "artifact", 49, 72},
        {"morph target to glb", "gltf", morph, "glb", "artifact.glb", 4, 2},
        {"morph target to gltf", "gltf", morph, "gltf", "artifact.gltf", 4, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Conversion c = convert(dir->path(), k.src, k.dst, k.input, k.output);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        const nlohmann::json gltf = written_document(c, k.dst);
        ASSERT_FALSE(gltf.is_discarded());
        const auto &accessors = gltf["accessors"];
        std::uint64_t vertices = 0, faces = 0;
        for (const auto &mesh : gltf["meshes"])
            for (const auto &primitive : mesh["primitives"]) {
                // The ASSERT stops the case when a primitive has no indices, because the face
                // count below reads the index accessor.
                ASSERT_TRUE(primitive.contains("indices")) << "an indexed primitive";
                // POSITION's count is the reference; every other attribute and every target
                // accessor must equal it.
                const auto count = accessors[primitive["attributes"]["POSITION"].get<int>()]["count"].get<std::uint64_t>();
                for (const auto &[name, accessor] : primitive["attributes"].items())
                    EXPECT_EQ(accessors[accessor.get<int>()]["count"], count) << name;
                for (const auto &target : primitive.value("targets", nlohmann::json::array()))
                    for (const auto &[name, accessor] : target.items())
                        EXPECT_EQ(accessors[accessor.get<int>()]["count"], count) << "target " << name;
                vertices += count;
                // Faces are the index count divided by 3; for the grid, 216 indices give 72 faces.
                faces += accessors[primitive["indices"].get<int>()]["count"].get<std::uint64_t>() / 3;
            }
        EXPECT_EQ(vertices, k.vertices);
        EXPECT_EQ(faces, k.faces);
        // The report must count what was written to the file, not what was read from the input.
        EXPECT_EQ(c.result["counts"]["vertices"], vertices);
        EXPECT_EQ(c.result["counts"]["faces"], faces);
        EXPECT_EQ(c.result["counts"]["meshes"], gltf["meshes"].size());
        // A document without "materials" counts as zero materials.
        EXPECT_EQ(c.result["counts"]["materials"], gltf.value("materials", nlohmann::json::array()).size());
    }
}

// For each of the three output kinds, the Latin-1 name must appear as the UTF-8 bytes C3 A9, and a
// warning must mention Latin-1.
TEST_F(ModelOutput, NamesInLatin1AreWrittenAsUtf8) {
    for (const auto &[dst, output] : std::vector<std::pair<std::string, std::string>>{
             {"glb", "artifact.glb"}, {"gltf", "artifact.gltf"}, {"3dtiles", "artifact"}}) {
        SCOPED_TRACE(dst);
        const Conversion c = convert(dir->path(), "obj", dst, latin1, output);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        const nlohmann::json gltf = written_document(c, dst);
        ASSERT_FALSE(gltf.is_discarded()) << "the JSON is valid UTF-8";
        std::vector<std::string> names;
        // Unnamed materials give an empty string, which never matches, so they do not break the
        // search.
        for (const auto &material : gltf["materials"]) names.push_back(material.value("name", ""));
        EXPECT_NE(std::find(names.begin(), names.end(), "caf\xC3\xA9"), names.end()) << gltf["materials"].dump();
        EXPECT_NE(c.result["warnings"].dump().find("Latin-1"), std::string::npos) << c.result.dump();
    }
}

// Two of the three triangles reference index 9, beyond the three positions; one face survives, and
// the single warning must say "2 faces".
TEST_F(ModelOutput, FacesDroppedForBadIndicesAreCounted) {
    const Conversion c = convert(dir->path(), "gltf", "glb", bad_index, "artifact.glb");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    expect_valid_gltf(c.output);
    EXPECT_EQ(c.result["counts"]["faces"], 1);
    ASSERT_EQ(c.result["warnings"].size(), 1u) << c.result.dump();
    EXPECT_NE(c.result["warnings"][0].get<std::string>().find("2 faces"), std::string::npos) << c.result.dump();
}

}  // namespace
}  // namespace engine_test
