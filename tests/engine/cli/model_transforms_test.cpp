// Node transforms close to the identity (a scale of 0.995 and a move of 3 mm, a turn of half a
// degree) on a model of some 22 cm: the written model draws every vertex where the source does,
// and a tile's box holds every position as written, with Draco as decoded.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/fixtures.h"
#include "support/gltf_validator.h"
#include "support/run_engine.h"
#include "support/world_positions.h"

namespace engine_test {
namespace {

// A lopsided box from (0.03, 0.01, -0.04) to (0.25, 0.16, 0.05), twelve triangles, under `nodes`
// (node 0 is the scene's root; the mesh goes where a node says "mesh": 0). `animated`: node 0's
// translation is moved by an animation.
fs::path write_box_glb(const fs::path &path, const nlohmann::json &nodes, bool animated = false) {
    std::string bin;
    const float low[3] = {0.03f, 0.01f, -0.04f}, high[3] = {0.25f, 0.16f, 0.05f};
    for (int i = 0; i < 8; ++i) append<float>(bin, {i & 1 ? high[0] : low[0], i & 2 ? high[1] : low[1], i & 4 ? high[2] : low[2]});
    append<std::uint16_t>(bin, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});  // @96, 72 bytes
    nlohmann::json doc = {{"asset", {{"version", "2.0"}}}, {"scene", 0}, {"scenes", {{{"nodes", {0}}}}}, {"nodes", nodes}};
    doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}}}}};
    doc["bufferViews"] = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 96}}, {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 72}}};
    doc["accessors"] = {{{"bufferView", 0}, {"componentType", 5126}, {"count", 8}, {"type", "VEC3"},
                         {"min", {low[0], low[1], low[2]}}, {"max", {high[0], high[1], high[2]}}},
                        {{"bufferView", 1}, {"componentType", 5123}, {"count", 36}, {"type", "SCALAR"}}};
    if (animated) {
        const std::size_t at = bin.size();
        append<float>(bin, {0, 1});                        // times
        append<float>(bin, {0, 0, 0, 0, 0.01f, 0});        // translations
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", at}, {"byteLength", 8}});
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", at + 8}, {"byteLength", 24}});
        doc["accessors"].push_back({{"bufferView", 2}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0}}, {"max", {1}}});
        doc["accessors"].push_back({{"bufferView", 3}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}});
        doc["animations"] = {{{"name", "lift"},
                              {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}},
                              {"samplers", {{{"input", 2}, {"output", 3}}}}}};
    }
    doc["buffers"] = {{{"byteLength", bin.size()}}};
    write_glb_file(path, doc.dump(), bin);
    return path;
}

// A turn by `degrees` about the unit axis, as glTF's quaternion.
nlohmann::json turn(double degrees, double x, double y, double z) {
    const double half = degrees * M_PI / 360;
    return {x * std::sin(half), y * std::sin(half), z * std::sin(half), std::cos(half)};
}

// The farthest any expected position lies from the nearest written one (each written one taken
// once), or a large number when the counts differ.
double worst_distance(const std::vector<std::array<double, 3>> &expected, const std::vector<std::array<double, 3>> &written) {
    if (expected.size() != written.size()) return 1e300;
    std::vector<char> taken(written.size(), 0);
    double worst = 0;
    for (const auto &e : expected) {
        double nearest = 1e300;
        std::size_t which = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (taken[i]) continue;
            const double d = std::hypot(e[0] - written[i][0], e[1] - written[i][1], e[2] - written[i][2]);
            if (d < nearest) nearest = d, which = i;
        }
        taken[which] = 1;
        worst = std::max(worst, nearest);
    }
    return worst;
}

class ModelTransforms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir = std::make_unique<TempDir>(); }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
};
std::unique_ptr<TempDir> ModelTransforms::dir;

struct Case {
    std::string name;
    nlohmann::json nodes;
    bool animated = false;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> list = {
        {"scaled 0.995 and moved 3 mm", {{{"mesh", 0}, {"scale", {0.995, 0.995, 0.995}}, {"translation", {0.003, 0, 0}}}}},
        {"turned 0.5 degrees", {{{"mesh", 0}, {"rotation", turn(0.5, 0, 1, 0)}}}},
        {"a child turned 0.5 degrees and moved 2 mm as a matrix, under a parent scaled 1.004",
         {{{"name", "parent"}, {"scale", {1.004, 1.004, 1.004}}, {"children", {1}}},
          {{"name", "child"}, {"mesh", 0},
           {"matrix", {std::cos(M_PI / 360), std::sin(M_PI / 360), 0, 0, -std::sin(M_PI / 360), std::cos(M_PI / 360), 0, 0,
                       0, 0, 1, 0, 0.002, 0, -0.001, 1}}}}},
        {"animated, its rest turned 0.5 degrees", {{{"mesh", 0}, {"rotation", turn(0.5, 1, 0, 0)}}}, true},
    };
    return list;
}

TEST_F(ModelTransforms, ANodeTransformCloseToTheIdentityIsKept) {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case &k = cases()[i];
        SCOPED_TRACE(k.name);
        const fs::path input = write_box_glb(dir->path() / ("in-" + std::to_string(i)) / "box.glb", k.nodes, k.animated);
        const WorldPositions expected = world_positions(input);
        ASSERT_EQ(expected.error, "");
        ASSERT_EQ(expected.positions.size(), 8u);
        const Conversion c = convert(dir->path(), "glb", "glb", input, "artifact.glb");
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        expect_valid_gltf(c.output);
        const WorldPositions written = world_positions(c.output);
        ASSERT_EQ(written.error, "");
        // Floats of a 22 cm model are good to some tens of nanometres.
        EXPECT_LT(worst_distance(expected.positions, written.positions), 1e-6);
    }
}

TEST_F(ModelTransforms, ATilesBoxHoldsEveryPositionAsWritten) {
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case &k = cases()[i];
        const fs::path input = write_box_glb(dir->path() / ("tiles-" + std::to_string(i)) / "box.glb", k.nodes, k.animated);
        for (const bool draco : {false, true}) {
            SCOPED_TRACE(k.name + (draco ? ", Draco" : ""));
            const Conversion c = convert(dir->path(), "glb", "3dtiles", input, "artifact",
                                         draco ? nlohmann::json{{"use_draco", true}} : nlohmann::json::object());
            ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
            expect_valid_gltf(c.output);
            const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
            const auto &box = tileset["root"]["boundingVolume"]["box"];
            const WorldPositions written = world_positions(c.output / tileset["root"]["content"]["uri"].get<std::string>());
            ASSERT_EQ(written.error, "");
            ASSERT_EQ(written.positions.size(), 8u);
            double beyond = -1e300, low[3] = {1e300, 1e300, 1e300}, high[3] = {-1e300, -1e300, -1e300};
            for (const auto &p : written.positions) {
                // glTF's y-up turned to the tiles' z-up: (x, y, z) -> (x, -z, y).
                const double q[3] = {p[0], -p[2], p[1]};
                for (int a = 0; a < 3; ++a) {
                    beyond = std::max(beyond, std::fabs(q[a] - box[a].get<double>()) - box[3 + a * 4].get<double>());
                    low[a] = std::min(low[a], q[a]);
                    high[a] = std::max(high[a], q[a]);
                }
            }
            EXPECT_LE(beyond, 1e-12) << "the farthest position lies beyond the box by " << beyond << " m";
            if (draco) continue;  // Draco's box is that of its decoded bounds, turned
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(box[a].get<double>() - box[3 + a * 4].get<double>(), low[a], 1e-9) << "axis " << a;
                EXPECT_NEAR(box[a].get<double>() + box[3 + a * 4].get<double>(), high[a], 1e-9) << "axis " << a;
            }
        }
    }
}

}  // namespace
}  // namespace engine_test
