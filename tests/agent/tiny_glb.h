/*
 * Assembles a GLB container in memory: a 12-byte header, then a JSON chunk describing one mesh
 * whose three VEC3 positions sit in a following binary chunk, each chunk led by its length and
 * type.
 */
#pragma once
// A binary glTF holding one triangle: the smallest model the stand-in engine converts.
#include <cstdint>
#include <cstring>
#include <string>

namespace vaxo {

inline std::string tiny_glb() {
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::string json =
        R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}],)"
        R"("bufferViews":[{"buffer":0,"byteLength":36}],"buffers":[{"byteLength":36}]})";
    // Chunk data must end on a 4-byte boundary, so the JSON is padded with spaces before its
    // length is taken.
    while (json.size() % 4)
        json += ' ';
    std::string bin(reinterpret_cast<const char *>(positions), sizeof positions);
    auto u32 = [](uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); };
    // Total length counts the header, both 8-byte chunk headers and both payloads: padded JSON of
    // N bytes gives N + 64.
    std::string glb = "glTF" + u32(2) + u32(static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    glb += u32(static_cast<uint32_t>(json.size())) + "JSON" + json;
    glb += u32(static_cast<uint32_t>(bin.size())) + std::string("BIN\0", 4) + bin;
    return glb;
}

}  // namespace vaxo
