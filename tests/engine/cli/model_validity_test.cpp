// Sources holding what glTF 2.0 does not allow (three-component texture coordinates, TGA
// pictures, skin weights that do not sum to one, an animation of morph weights only, material
// values out of range, normals of zero length, vertex colours beyond 0..1, node matrices that are
// no translation, rotation and scale, animation keys at times that are negative or no number)
// still give outputs the Khronos validator passes, with a warning for whatever had to change or be
// left out; each picture is embedded once however many materials use it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/fixtures.h"
#include "support/gltf_validator.h"
#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// A 2 x 2 uncompressed true-colour TGA.
std::string tga_picture() {
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    append<unsigned char>(bytes, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    return bytes;
}

// Two triangles with texture coordinates written "vt u v w", one material each; both materials
// use the same TGA picture.
fs::path write_uvw_tga_obj(const fs::path &dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "pic.tga", std::ios::binary) << tga_picture();
    std::ofstream(dir / "quad.mtl") << "newmtl a\nKd 1 1 1\nmap_Kd pic.tga\nnewmtl b\nKd 1 1 1\nmap_Kd pic.tga\n";
    std::ofstream(dir / "quad.obj") << "mtllib quad.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                       "vt 0 0 0.5\nvt 1 0 0.5\nvt 1 1 0.5\nvt 0 1 0.5\n"
                                       "usemtl a\nf 1/1 2/2 3/3\nusemtl b\nf 1/1 3/3 4/4\n";
    return dir / "quad.obj";
}

// Three materials over three triangles: two name one PNG file, the third a copy of it under
// another name; a fourth names a picture in no format that can be read.
fs::path write_shared_picture_obj(const fs::path &dir, const fs::path &png) {
    fs::create_directories(dir);
    fs::copy_file(png, dir / "one.png");
    fs::copy_file(png, dir / "copy.png");
    std::ofstream(dir / "broken.dds", std::ios::binary) << "DDS not really a picture";
    std::ofstream(dir / "shared.mtl") << "newmtl a\nmap_Kd one.png\nnewmtl b\nmap_Kd one.png\n"
                                         "newmtl c\nmap_Kd copy.png\nnewmtl d\nmap_Kd broken.dds\n";
    std::ofstream(dir / "shared.obj") << "mtllib shared.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\n"
                                         "vt 0 0\nvt 1 0\nvt 1 1\n"
                                         "usemtl a\nf 1/1 2/2 3/3\nusemtl b\nf 1/1 3/3 4/2\n"
                                         "usemtl c\nf 2/1 5/2 6/3\nusemtl d\nf 2/1 6/2 3/3\n";
    return dir / "shared.obj";
}

// Two triangles with one morph target, and two animations: one of the morph weights only (which
// the writer cannot carry), one moving the node.
fs::path write_morph_animation_gltf(const fs::path &dir) {
    std::string bin;
    append<float>(bin, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});  // 5 positions @0
    append<std::uint16_t>(bin, {0, 1, 2, 0, 2, 3});                   // @60
    append<float>(bin, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});  // target @72
    append<float>(bin, {0, 1});                                       // times @132
    append<float>(bin, {0, 1});                                       // weights @140
    append<float>(bin, {0, 0, 0, 0, 2, 0});                           // translations @148
    return write_gltf(dir, "morph-anim", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"targets":[{"POSITION":2}]}],"weights":[0]}],
"buffers":[{@BIN@}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":60},{"buffer":0,"byteOffset":60,"byteLength":12},{"buffer":0,"byteOffset":72,"byteLength":60},
{"buffer":0,"byteOffset":132,"byteLength":8},{"buffer":0,"byteOffset":140,"byteLength":8},{"buffer":0,"byteOffset":148,"byteLength":24}],
"accessors":[{"bufferView":0,"componentType":5126,"count":5,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
{"bufferView":1,"componentType":5123,"count":6,"type":"SCALAR"},
{"bufferView":2,"componentType":5126,"count":5,"type":"VEC3","min":[0,0,1],"max":[0,0,1]},
{"bufferView":3,"componentType":5126,"count":2,"type":"SCALAR","min":[0],"max":[1]},
{"bufferView":4,"componentType":5126,"count":2,"type":"SCALAR"},
{"bufferView":5,"componentType":5126,"count":2,"type":"VEC3"}],
"animations":[{"name":"breathe","channels":[{"sampler":0,"target":{"node":0,"path":"weights"}}],"samplers":[{"input":3,"output":4}]},
{"name":"lift","channels":[{"sampler":0,"target":{"node":0,"path":"translation"}}],"samplers":[{"input":3,"output":5}]}]})",
                      bin);
}

// A triangle skinned to two joints whose weights sum to 0.6, 1.4 and 3; its material's emissive
// colour (3.14) and roughness (-2.2) lie outside glTF's ranges.
fs::path write_skinned_gltf(const fs::path &dir) {
    std::string bin;
    append<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0});                         // positions @0
    append<std::uint8_t>(bin, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0});          // joints @36
    append<float>(bin, {0.3f, 0.3f, 0, 0, 0.7f, 0.7f, 0, 0, 2, 1, 0, 0});     // weights @48
    append<float>(bin, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                        1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1});      // inverse binds @96
    return write_gltf(dir, "skinned", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0,1]}],
"nodes":[{"mesh":0,"skin":0},{"name":"root","children":[2]},{"name":"tip","translation":[0,1,0]}],
"skins":[{"joints":[1,2],"inverseBindMatrices":3}],
"materials":[{"name":"glow","emissiveFactor":[3.14,0,0],"pbrMetallicRoughness":{"roughnessFactor":-2.2}}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0,"JOINTS_0":1,"WEIGHTS_0":2},"material":0}]}],
"buffers":[{@BIN@}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":12},
{"buffer":0,"byteOffset":48,"byteLength":48},{"buffer":0,"byteOffset":96,"byteLength":128}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
{"bufferView":1,"componentType":5121,"count":3,"type":"VEC4"},
{"bufferView":2,"componentType":5126,"count":3,"type":"VEC4"},
{"bufferView":3,"componentType":5126,"count":2,"type":"MAT4"}]})",
                      bin);
}

// A triangle whose normals are of zero length, and one of length 2.
fs::path write_bad_normals_obj(const fs::path &dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "normals.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 0\nvn 0 0 2\nf 1//1 2//1 3//2\n";
    return dir / "normals.obj";
}

// One triangle, (0,0,0) (1,0,0) (0,1,0), used by the given nodes (the scene holds node 0).
// `colours`: RGBA per corner; `times`: keys moving node 0 up by 1 at each.
fs::path write_triangle_gltf(const fs::path &dir, const std::string &name, const nlohmann::json &nodes,
                             const std::vector<float> &colours = {}, const std::vector<float> &times = {}) {
    std::string bin;
    append<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0});
    nlohmann::json doc = {{"asset", {{"version", "2.0"}}}, {"scene", 0}, {"scenes", {{{"nodes", {0}}}}}, {"nodes", nodes}};
    nlohmann::json attributes = {{"POSITION", 0}};
    nlohmann::json views = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 36}}};
    nlohmann::json accessors = {
        {{"bufferView", 0}, {"componentType", 5126}, {"count", 3}, {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}};
    auto add = [&](const std::vector<float> &values, const char *type) {
        views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", values.size() * 4}});
        for (float v : values) append<float>(bin, {v});
        const std::size_t width = std::string(type) == "SCALAR" ? 1 : std::string(type) == "VEC3" ? 3 : 4;
        accessors.push_back({{"bufferView", views.size() - 1}, {"componentType", 5126}, {"count", values.size() / width}, {"type", type}});
        return accessors.size() - 1;
    };
    if (!colours.empty()) attributes["COLOR_0"] = add(colours, "VEC4");
    if (!times.empty()) {
        std::vector<float> moves;
        for (std::size_t i = 0; i < times.size(); ++i) moves.insert(moves.end(), {0, float(i), 0});
        const auto input = add(times, "SCALAR");
        const auto output = add(moves, "VEC3");
        doc["animations"] = {{{"name", "rise"},
                              {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}},
                              {"samplers", {{{"input", input}, {"output", output}}}}}};
    }
    doc["meshes"] = {{{"primitives", {{{"attributes", attributes}}}}}};
    doc["bufferViews"] = views;
    doc["accessors"] = accessors;
    std::string text = doc.dump();
    text.insert(text.size() - 1, ",\"buffers\":[{@BIN@}]");
    return write_gltf(dir, name, text, bin);
}

class ModelValidity : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        png = make_model_fixture(dir->path() / "box").obj.parent_path() / "box.png";
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static fs::path png;
};
std::unique_ptr<TempDir> ModelValidity::dir;
fs::path ModelValidity::png;

nlohmann::json document_of(const Conversion &c, const std::string &dst) {
    const GltfDocument doc = read_gltf_document(dst == "3dtiles" ? c.output / "model.glb" : c.output);
    EXPECT_EQ(doc.error, "");
    return nlohmann::json::parse(doc.json_text, nullptr, false);
}

bool warned(const Conversion &c, const std::string &part) {
    return c.result["warnings"].dump().find(part) != std::string::npos;
}

// Every model output: glb, gltf, and 3D Tiles plain and with Draco.
struct Output {
    std::string dst, name;
    nlohmann::json params = nlohmann::json::object();
    std::string label() const { return dst + (params.contains("use_draco") ? " with Draco" : ""); }
};
const std::vector<Output> kOutputs = {
    {"glb", "artifact.glb"}, {"gltf", "artifact.gltf"}, {"3dtiles", "artifact"}, {"3dtiles", "artifact", {{"use_draco", true}}}};

TEST_F(ModelValidity, TextureCoordinatesHaveTwoComponentsAndATgaPictureBecomesOnePng) {
    const fs::path obj = write_uvw_tga_obj(dir->path() / "uvw");
    for (const Output &o : kOutputs) {
        SCOPED_TRACE(o.label());
        const Conversion c = convert(dir->path(), "obj", o.dst, obj, o.name, o.params);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        expect_valid_gltf(c.output);
        const nlohmann::json gltf = document_of(c, o.dst);
        ASSERT_FALSE(gltf.is_discarded());
        for (const auto &mesh : gltf["meshes"])
            for (const auto &primitive : mesh["primitives"])
                EXPECT_EQ(gltf["accessors"][primitive["attributes"]["TEXCOORD_0"].get<int>()]["type"], "VEC2");
        ASSERT_EQ(gltf["images"].size(), 1u) << "one picture used by two materials is embedded once";
        EXPECT_EQ(gltf["images"][0]["mimeType"], "image/png");
        EXPECT_EQ(c.result["counts"]["textures"], 1);
    }
}

TEST_F(ModelValidity, EachPictureIsEmbeddedOnceAndOneThatCannotBeReadIsLeftOutWithAWarning) {
    const fs::path obj = write_shared_picture_obj(dir->path() / "shared", png);
    const Conversion c = convert(dir->path(), "obj", "glb", obj, "artifact.glb");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    expect_valid_gltf(c.output);
    const nlohmann::json gltf = document_of(c, "glb");
    ASSERT_FALSE(gltf.is_discarded());
    EXPECT_EQ(gltf["images"].size(), 1u) << gltf["images"].dump();
    EXPECT_EQ(gltf["textures"].size(), 1u) << gltf["textures"].dump();
    std::size_t textured = 0;
    for (const auto &material : gltf["materials"]) textured += material["pbrMetallicRoughness"].contains("baseColorTexture");
    EXPECT_EQ(textured, 3u);
    EXPECT_TRUE(warned(c, "texture of material \\\"d\\\" is neither PNG nor JPEG")) << c.result.dump();
    EXPECT_EQ(c.result["counts"]["textures"], 1);
}

TEST_F(ModelValidity, AnAnimationOfMorphWeightsOnlyIsLeftOutWithAWarning) {
    const fs::path gltf_in = write_morph_animation_gltf(dir->path() / "morph");
    for (const Output &o : kOutputs) {
        SCOPED_TRACE(o.label());
        const Conversion c = convert(dir->path(), "gltf", o.dst, gltf_in, o.name, o.params);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        expect_valid_gltf(c.output);
        const nlohmann::json gltf = document_of(c, o.dst);
        ASSERT_FALSE(gltf.is_discarded());
        ASSERT_EQ(gltf["animations"].size(), 1u) << gltf["animations"].dump();
        EXPECT_EQ(gltf["animations"][0]["name"], "lift");
        EXPECT_TRUE(warned(c, "breathe")) << c.result.dump();
    }
}

TEST_F(ModelValidity, SkinWeightsSumToOneAndMaterialValuesLieInTheirRanges) {
    const fs::path gltf_in = write_skinned_gltf(dir->path() / "skin");
    for (const Output &o : kOutputs) {
        SCOPED_TRACE(o.label());
        const Conversion c = convert(dir->path(), "gltf", o.dst, gltf_in, o.name, o.params);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        expect_valid_gltf(c.output);
        const nlohmann::json gltf = document_of(c, o.dst);
        ASSERT_FALSE(gltf.is_discarded());
        ASSERT_EQ(gltf["skins"].size(), 1u);
        const auto &material = gltf["materials"][0];
        EXPECT_EQ(material["emissiveFactor"][0], 1.0);
        EXPECT_EQ(material["pbrMetallicRoughness"]["roughnessFactor"], 0.0);
        EXPECT_TRUE(warned(c, "material values")) << c.result.dump();
    }
}

// Models as Assimp exports them from sources it reads without complaint, each broken in one way
// the validator refuses: every output passes it, and the report says what changed.
TEST_F(ModelValidity, BrokenInputsGiveValidOutputsWithAWarning) {
    const float nan = std::nanf("");
    // Column-major, as glTF stores matrices: x' = x + 2y, a shear.
    const nlohmann::json shear = {1, 0, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Case {
        std::string name;
        fs::path input;
        std::string warning;
        double max_x;  // of the model's world bounds, node transforms applied
        unsigned meshes;
    };
    const fs::path in = dir->path() / "broken";
    const std::vector<Case> cases = {
        {"colours beyond 0..1", write_triangle_gltf(in, "colours", {{{"mesh", 0}}}, {2, 0.5f, -0.5f, 1, 1, 1, 1, 1, 0, 0, nan, 3}),
         "vertex colour values outside 0 to 1", 1, 1},
        {"colours on the 0..255 scale", write_triangle_gltf(in, "bytes", {{{"mesh", 0}}}, {255, 128, 0, 255, 0, 0, 0, 255, 64, 64, 64, 255}),
         "given from 0 to 255 scaled", 1, 1},
        {"a sheared node", write_triangle_gltf(in, "shear", {{{"mesh", 0}, {"matrix", shear}}}), "moved into the vertices", 2, 1},
        {"a node off a rotation by rounding",
         write_triangle_gltf(in, "rounded", {{{"mesh", 0}, {"matrix", {1, 0, 0, 0, 2e-4, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}}),
         "set to the nearest one", 1, 1},
        {"a node scaled to nothing along z",
         write_triangle_gltf(in, "flat", {{{"mesh", 0}, {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}}),
         "moved into the vertices", 1, 1},
        {"a sheared group above a mesh another node uses as it is",
         write_triangle_gltf(in, "shared",
                             {{{"children", {1, 2}}}, {{"children", {3}}, {"matrix", shear}}, {{"mesh", 0}, {"translation", {5, 0, 0}}}, {{"mesh", 0}}}),
         "moved into the vertices", 6, 2},
        {"key times negative and no number", write_triangle_gltf(in, "times", {{{"mesh", 0}}}, {}, {-1, 0, nan, 1, 2}),
         "2 animation keys at a time that is not a number, negative", 1, 1},
    };
    for (const Case &k : cases)
        for (const Output &o : kOutputs) {
            SCOPED_TRACE(k.name + " -> " + o.label());
            const Conversion c = convert(dir->path(), "gltf", o.dst, k.input, o.name, o.params);
            ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
            expect_valid_gltf(c.output);
            EXPECT_TRUE(warned(c, k.warning)) << c.result.dump();
            // Assimp reads no Draco: the shape is checked on the plain outputs.
            if (o.params.contains("use_draco")) continue;
            const LoadedModel m = load_model(o.dst == "3dtiles" ? c.output / "model.glb" : c.output);
            ASSERT_TRUE(m.ok) << m.error;
            EXPECT_EQ(m.meshes, k.meshes);
            EXPECT_NEAR(m.max[0], k.max_x, 1e-5);
        }
}

TEST_F(ModelValidity, NormalsOfZeroLengthAreTakenFromTheirFaces) {
    const fs::path obj = write_bad_normals_obj(dir->path() / "normals");
    const Conversion c = convert(dir->path(), "obj", "glb", obj, "artifact.glb");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    expect_valid_gltf(c.output);
    EXPECT_TRUE(warned(c, "normals of zero length")) << c.result.dump();
}

}  // namespace
}  // namespace engine_test
