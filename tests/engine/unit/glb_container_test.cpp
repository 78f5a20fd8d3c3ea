// GLB read/write and the split into a .gltf with one buffer file.

#include <gtest/gtest.h>

#include "engine/model/glb_container.h"

namespace vaxo::engine {
namespace {

TEST(GlbContainer, RoundTripAndSplit) {
    nlohmann::ordered_json json = {{"asset", {{"version", "2.0"}}}, {"buffers", {{{"byteLength", 5}}}}};
    const std::string glb = write_glb(json, "hello");
    EXPECT_EQ(glb.size() % 4, 0u);
    auto parts = read_glb(glb);
    ASSERT_TRUE(parts.ok()) << parts.error();
    EXPECT_EQ(parts->json["asset"]["version"], "2.0");
    EXPECT_EQ(parts->bin.substr(0, 5), "hello");

    auto split = split_glb(glb, "model.bin");
    ASSERT_TRUE(split.ok()) << split.error();
    EXPECT_EQ(split->json["buffers"][0]["uri"], "model.bin");
    EXPECT_EQ(split->bin, "hello") << "padding is not part of the buffer";

    EXPECT_FALSE(read_glb("glTF but too short").ok());
    EXPECT_FALSE(split_glb(write_glb({{"asset", {{"version", "2.0"}}}}, ""), "x.bin").ok()) << "no buffer";
    nlohmann::ordered_json two = {{"buffers", {{{"byteLength", 5}}, {{"byteLength", 1}, {"uri", "other.bin"}}}}};
    EXPECT_FALSE(split_glb(write_glb(two, "hello"), "x.bin").ok()) << "only one buffer file may be written";
}

}  // namespace
}  // namespace vaxo::engine
