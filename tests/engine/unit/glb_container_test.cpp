// GLB read/write and the split into a .gltf with one buffer file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A GLB whose JSON chunk holds the given text as is.
std::string glb_with_json_text(std::string text) {
    while (text.size() % 4 != 0) text.push_back(' ');
    std::string glb;
    auto u32 = [&glb](std::uint32_t v) { glb.append(reinterpret_cast<const char *>(&v), 4); };
    u32(0x46546C67);
    u32(2);
    u32(static_cast<std::uint32_t>(20 + text.size()));
    u32(static_cast<std::uint32_t>(text.size()));
    u32(0x4E4F534A);
    return glb + text;
}

// A model is written only once its JSON reads back: text in another code page or cut short is
// refused, so such a file is never reported as a success.
TEST(GlbContainer, JsonThatIsNotUtf8OrNotWholeIsRefused) {
    struct Case {
        const char *name;
        std::string json;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"UTF-8 name", "{\"asset\":{\"version\":\"2.0\"},\"materials\":[{\"name\":\"caf\xC3\xA9\"}]}", true},
        {"Latin-1 name", "{\"asset\":{\"version\":\"2.0\"},\"materials\":[{\"name\":\"caf\xE9\"}]}", false},
        {"cut short", "{\"asset\":{\"version\":", false},
        {"stray byte after a lead byte", "{\"asset\":{\"version\":\"2.0\xC3\"}}", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto parts = read_glb(glb_with_json_text(k.json));
        EXPECT_EQ(parts.ok(), k.valid);
        if (!k.valid) {
            EXPECT_NE(parts.error().find("not valid JSON in UTF-8"), std::string::npos) << parts.error();
        }
    }
}

}  // namespace
}  // namespace vaxo::engine
