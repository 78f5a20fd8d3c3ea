// obj, fbx, gltf, glb -> glb and gltf through Assimp, read back with Assimp.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "support/fixtures.h"
#include "support/gltf_validator.h"
#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

// All tests in this suite share one temporary directory and one set of model fixtures, built once;
// each conversion writes its output against that directory.
class ModelConversion : public ::testing::Test {
protected:
    // The TempDir must exist before make_model_fixture writes the input models beneath its "in"
    // subfolder.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        fixture = make_model_fixture(dir->path() / "in");
    }
    // Resetting the pointer destroys the TempDir after the last test, so fixture paths are not
    // usable after this.
    static void TearDownTestSuite() { dir.reset(); }
    // Maps a format name to its fixture file; any name other than "obj", "fbx" or "gltf", a
    // misspelling included, falls through to the GLB.
    static fs::path input(const std::string &format) {
        if (format == "obj") return fixture.obj;
        if (format == "fbx") return fixture.fbx;
        if (format == "gltf") return fixture.gltf;
        return fixture.glb;
    }
    static std::unique_ptr<TempDir> dir;
    static ModelFixture fixture;
};
// Out-of-class definitions for the static members; dir stays null until SetUpTestSuite runs.
std::unique_ptr<TempDir> ModelConversion::dir;
ModelFixture ModelConversion::fixture;

// Compares the loaded model's bounds with the fixture box constants, axis by axis, to within 1e-4;
// `what` labels the failure, for example "fbx axis 2".
void expect_box(const LoadedModel &m, const std::string &what) {
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(m.min[a], kBoxMin[a], 1e-4) << what << " axis " << a;
        EXPECT_NEAR(m.max[a], kBoxMax[a], 1e-4) << what << " axis " << a;
    }
}

// Converts each of the four fixtures to GLB, then checks the report, what is left in the attempt
// folder, and the model as read back.
TEST_F(ModelConversion, EverySourceToGlb) {
    for (const std::string src : {"obj", "fbx", "gltf", "glb"}) {
        // All four sources share one test body, so the trace tags each failure with the source
        // format.
        SCOPED_TRACE(src);
        const Conversion c = convert(dir->path(), src, "glb", input(src), "artifact.glb");
        // An ASSERT here ends the test on a failed run and prints the engine's stderr, because the
        // report and output would mean nothing.
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["success"], true);
        EXPECT_EQ(c.result["counts"]["meshes"], 1);
        // The report names its paths only under these two keys.
        EXPECT_EQ(c.result["input_path"], input(src).string());
        EXPECT_EQ(c.result["output_path"], c.output.string());
        EXPECT_FALSE(c.result.contains("input") || c.result.contains("output"));
        // Only the named artifact may remain in the attempt folder; any side file, such as an
        // extracted picture or a .bin buffer, fails this.
        EXPECT_EQ(stray_entries(c.attempt_dir), std::vector<std::string>{"artifact.glb"});
        expect_valid_gltf(c.output);
        const LoadedModel m = load_model(c.output);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(m.meshes, 1u);
        expect_box(m, src);
        // The FBX fixture is exempt from the texture count; the other three sources must each
        // carry exactly one texture.
        if (src != "fbx") {
            EXPECT_EQ(m.textures, 1u) << "texture kept inside the GLB";
        }
    }
}

// A .gltf with exactly one buffer file named after it, images inside the buffer.
TEST_F(ModelConversion, EverySourceToGltfWithOneBufferBeside) {
    // Each case pairs an output name with the buffer name it must produce: the .bin takes the
    // output's stem, so "city.v2.gltf" gives "city.v2.bin" with only the last extension replaced,
    // and "artifact", which has no extension, gains "artifact.bin".
    struct Case {
        std::string src, output_name, bin_name;
    };
    for (const Case &k : {Case{"obj", "artifact", "artifact.bin"}, Case{"fbx", "model.gltf", "model.bin"},
                          Case{"gltf", "city.v2.gltf", "city.v2.bin"}, Case{"glb", "artifact", "artifact.bin"}}) {
        SCOPED_TRACE(k.src + " -> " + k.output_name);
        const Conversion c = convert(dir->path(), k.src, "gltf", input(k.src), k.output_name);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        // Both lists are sorted so the comparison ignores the order of the directory listing.
        auto entries = stray_entries(c.attempt_dir);
        std::sort(entries.begin(), entries.end());
        auto expected = std::vector<std::string>{k.output_name, k.bin_name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);

        expect_valid_gltf(c.output);
        // Parsing with exceptions off turns malformed text into a discarded value, which the next
        // assertion reports instead of a throw.
        const auto gltf = nlohmann::json::parse(read_file(c.output), nullptr, false);
        ASSERT_FALSE(gltf.is_discarded());
        EXPECT_EQ(gltf["asset"]["version"], "2.0");
        // There must be exactly one buffer, referenced by its bare file name, with a byteLength
        // equal to the size of the .bin on disk.
        ASSERT_EQ(gltf["buffers"].size(), 1u);
        EXPECT_EQ(gltf["buffers"][0]["uri"], k.bin_name);
        EXPECT_EQ(gltf["buffers"][0]["byteLength"].get<std::uintmax_t>(), fs::file_size(c.attempt_dir / k.bin_name));
        // Every image must sit in a buffer view or in a data: URI, so no picture is referenced as
        // a separate file; rfind(prefix, 0) == 0 is a starts-with test, and a document with no
        // images passes trivially.
        for (const auto &image : gltf.value("images", nlohmann::json::array()))
            EXPECT_TRUE(image.contains("bufferView") || image.value("uri", "").rfind("data:", 0) == 0) << image.dump();
        // The FBX source is exempt from the one-image count, as in the GLB test.
        if (k.src != "fbx") {
            EXPECT_EQ(gltf.value("images", nlohmann::json::array()).size(), 1u);
        }

        // Reading the .gltf back confirms that the buffer resolves beside it and that the geometry
        // keeps the fixture box.
        const LoadedModel m = load_model(c.output);
        ASSERT_TRUE(m.ok) << m.error;
        expect_box(m, k.src);
    }
}

// The OBJ and its MTL are copied into a folder without the PNG that the material names, so the
// lookup must fail while the conversion still succeeds.
TEST_F(ModelConversion, MissingTextureIsLeftOutWithAWarning) {
    const fs::path lone = dir->path() / "lone";
    fs::create_directories(lone);
    fs::copy_file(fixture.obj, lone / "box.obj");
    fs::copy_file(fixture.obj.parent_path() / "box.mtl", lone / "box.mtl");  // box.png not copied
    const Conversion c = convert(dir->path(), "obj", "gltf", lone / "box.obj", "artifact.gltf");
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    // There must be exactly one warning, and it must mention the missing picture by its file name.
    ASSERT_EQ(c.result["warnings"].size(), 1u);
    EXPECT_NE(c.result["warnings"][0].get<std::string>().find("box.png"), std::string::npos);
    expect_valid_gltf(c.output);
    const auto gltf = nlohmann::json::parse(read_file(c.output));
    // Any image that survives must be a data: URI, because a file URI would point at the absent
    // box.png; no images at all also passes.
    for (const auto &image : gltf.value("images", nlohmann::json::array()))
        EXPECT_FALSE(image.contains("uri") && image["uri"].get<std::string>().rfind("data:", 0) != 0) << image.dump();
}

// Two spellings lead to the real box.png outside the model's folder: its absolute path, and a
// relative name that climbs two levels from escape/inner and then descends into a folder named
// like the fixture's.
TEST_F(ModelConversion, FilesOutsideTheModelsFolderAreNeverRead) {
    // A material naming a picture by an absolute path or by climbing out with ".." would otherwise
    // copy that file into the output.
    const fs::path picture = fixture.obj.parent_path() / "box.png";
    const fs::path models_dir_name = fixture.obj.parent_path().filename();
    for (const std::string &name : {picture.string(), "../../" + models_dir_name.string() + "/box.png"}) {
        SCOPED_TRACE(name);
        const fs::path folder = dir->path() / "escape" / "inner";
        // The folder is wiped and rebuilt on each round, so the files from the previous spelling
        // do not carry over.
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(fixture.obj, folder / "box.obj");
        // The temporary stream writes a single material whose diffuse map is the escaping name,
        // and it closes at the end of the statement, before convert runs.
        std::ofstream(folder / "box.mtl") << "newmtl skin\nKd 1 1 1\nmap_Kd " << name << "\n";
        const Conversion c = convert(dir->path(), "obj", "glb", folder / "box.obj", "artifact.glb");
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        // Warnings are searched as dumped JSON text, so the phrase may appear in any entry.
        const std::string warnings = c.result["warnings"].dump();
        EXPECT_NE(warnings.find("outside the model's folder"), std::string::npos) << c.result.dump();
        // The warning names the file as the model does, never the place it lies.
        EXPECT_NE(warnings.find("box.png"), std::string::npos) << warnings;
        // The absolute spelling itself begins with the temp directory, so this also requires the
        // warning to drop the directory part of an absolute name.
        EXPECT_EQ(warnings.find(dir->path().string()), std::string::npos) << warnings;
        expect_valid_gltf(c.output);
        const LoadedModel m = load_model(c.output);
        ASSERT_TRUE(m.ok) << m.error;
        // No texture may be embedded, whichever spelling was used.
        EXPECT_EQ(m.textures, 0u);
    }
}

// One triangle with texture coordinates whose material names its picture by `image_uri`.
fs::path write_textured_gltf(const fs::path &dir, const std::string &image_uri) {
    // The buffer holds three VEC3 positions (9 floats, 36 bytes) followed by three VEC2 texture
    // coordinates (6 floats, 24 bytes), matching the offsets and lengths of the two bufferViews.
    std::string bin;
    append<float>(bin, {0, 0, 0, 1, 0, 0, 0, 1, 0});  // positions @0
    append<float>(bin, {0, 0, 1, 0, 0, 1});           // texture coordinates @36
    // image_uri is spliced into the JSON text unescaped, so it must not contain a quote or a
    // backslash.
    return write_gltf(dir, "textured", R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"material":0}]}],
"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],"textures":[{"source":0}],
"images":[{"uri":")" + image_uri + R"("}],"buffers":[{@BIN@}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":24}],
"accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
{"bufferView":1,"componentType":5126,"count":3,"type":"VEC2"}]})",
                      bin);
}

// A glTF names its pictures by URI, percent-encoded; models made on Windows name theirs with
// backslashes. Either way the picture beside the model is found and embedded.
TEST_F(ModelConversion, PicturesNamedByAnEncodedUriOrWithBackslashesAreFound) {
    // Each folder gets a copy of the fixture PNG under a name that resolves only if the reference
    // is decoded: "Cesium Logo.png" for the %20 URI, and tex/logo.png for the backslashed path.
    const fs::path png = fixture.obj.parent_path() / "box.png";
    const fs::path encoded = dir->path() / "encoded";
    fs::create_directories(encoded);
    fs::copy_file(png, encoded / "Cesium Logo.png");
    const fs::path backslashed = dir->path() / "backslashed";
    fs::create_directories(backslashed / "tex");
    fs::copy_file(png, backslashed / "tex" / "logo.png");
    // The C++ literal escapes the backslash, so the file on disk reads map_Kd tex\logo.png.
    std::ofstream(backslashed / "box.mtl") << "newmtl skin\nKd 1 1 1\nmap_Kd tex\\logo.png\n";
    fs::copy_file(fixture.obj, backslashed / "box.obj");
    // write_textured_gltf is called while the case list is being built, so the glTF exists before
    // the first iteration.
    for (const auto &[src, input] : std::vector<std::pair<std::string, fs::path>>{
             {"gltf", write_textured_gltf(encoded, "Cesium%20Logo.png")}, {"obj", backslashed / "box.obj"}}) {
        SCOPED_TRACE(src);
        const Conversion c = convert(dir->path(), src, "glb", input, "artifact.glb");
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        // The warnings must be an empty array: in both cases the picture was found.
        EXPECT_EQ(c.result["warnings"], nlohmann::json::array()) << c.result.dump();
        expect_valid_gltf(c.output);
        const LoadedModel m = load_model(c.output);
        ASSERT_TRUE(m.ok) << m.error;
        EXPECT_EQ(m.textures, 1u);
        // The report's texture count must agree with what the loader finds in the GLB.
        EXPECT_EQ(c.result["counts"]["textures"], 1);
    }
}

// A material file that is a pipe would block its reader for ever: it is passed over with a warning.
TEST_F(ModelConversion, APipeNamedByTheModelIsNotReadAndNothingWaitsForIt) {
    // Opening a FIFO for reading blocks until a writer appears, and nothing here ever writes to
    // it, so a converter that opened f.mtl would hang.
    const fs::path folder = dir->path() / "pipe";
    fs::create_directories(folder);
    // The assertion stops the test at this point if the FIFO cannot be created.
    ASSERT_EQ(::mkfifo((folder / "f.mtl").c_str(), 0600), 0);
    std::ofstream(folder / "m.obj") << "mtllib f.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    RunLimits limits;
    // A 30-second deadline bounds the run; timed_out is checked before the exit code, so a hang is
    // reported as a hang.
    limits.deadline = std::chrono::seconds(30);
    const Conversion c = convert(dir->path(), "obj", "glb", folder / "m.obj", "artifact.glb", nlohmann::json::object(), limits);
    ASSERT_FALSE(c.run.timed_out) << c.run.err;
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    // The warning list must match exactly: one entry, with exactly this wording.
    EXPECT_EQ(c.result["warnings"], nlohmann::json::array({"f.mtl is not a regular file and was not read"})) << c.result.dump();
    expect_valid_gltf(c.output);
}

// Each line of progress.ndjson must parse by itself, with a numeric percent and a string message;
// percents never decrease, there are at least two lines, and the last percent is exactly 100.
TEST_F(ModelConversion, ProgressLinesAreWholeJsonObjectsEndingAtHundred) {
    const Conversion c = convert(dir->path(), "obj", "glb", fixture.obj, "artifact.glb");
    ASSERT_EQ(c.run.exit_code, 0);
    expect_valid_gltf(c.output);
    std::istringstream lines(read_file(c.attempt_dir / "progress.ndjson"));
    std::string line;
    // Starting at -1 lets a first percent of 0 pass the non-decreasing check.
    double last = -1;
    int count = 0;
    while (std::getline(lines, line)) {
        const auto value = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << line;
        ASSERT_TRUE(value["percent"].is_number());
        ASSERT_TRUE(value["message"].is_string());
        EXPECT_GE(value["percent"].get<double>(), last);
        last = value["percent"];
        ++count;
    }
    EXPECT_GE(count, 2);
    EXPECT_EQ(last, 100);
}

}  // namespace
}  // namespace engine_test
