/*
 * Reads a glTF model, from a .glb container or a .gltf with a buffer file beside it, and lists
 * every mesh vertex in scene space, so tests can check geometry without the engine's own reader.
 * read_model splits the file into its JSON and its binary buffer. walk then descends from each
 * root node of the chosen scene, multiplying column-major matrices parent by child, while
 * primitive_positions takes each primitive's float positions from its bufferView or decodes its
 * Draco stream. Any exception on the way becomes the result's error text. write_glb_file goes the
 * other way, building a two-chunk GLB from given JSON text and bytes.
 */
#include "support/world_positions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/draco_reader.h"
#include "support/run_engine.h"

namespace engine_test {

namespace {

using Json = nlohmann::json;
using Matrix = std::array<double, 16>;  // column by column, as glTF keeps it

// Returns a·b for column-major 4×4 matrices, with element (row, column) at column*4+row, so
// times(parent, local) applies local first and parent after it.
Matrix times(const Matrix &a, const Matrix &b) {
    Matrix out{};
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 4; ++row)
            for (int k = 0; k < 4; ++k) out[column * 4 + row] += a[k * 4 + row] * b[column * 4 + k];
    return out;
}

// An explicit matrix wins; otherwise T·R·S is built, with glTF's defaults for any missing part.
// The quaternion (x,y,z,w) becomes rotation r, each column of r is scaled by that axis's scale,
// and the translation fills 12..14. For example, no rotation, scale (2,2,2) and translation
// (5,0,0) give a diagonal of 2,2,2,1 and m[12]=5.
Matrix local(const Json &node) {
    if (node.contains("matrix")) {
        Matrix m{};
        for (int i = 0; i < 16; ++i) m[i] = node["matrix"][i].get<double>();
        return m;
    }
    const Json t = node.value("translation", Json::array({0, 0, 0}));
    const Json q = node.value("rotation", Json::array({0, 0, 0, 1}));
    const Json s = node.value("scale", Json::array({1, 1, 1}));
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Matrix m{};
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 3; ++row) m[column * 4 + row] = r[row][column] * s[column].get<double>();
    for (int row = 0; row < 3; ++row) m[12 + row] = t[row].get<double>();
    m[15] = 1;
    return m;
}

struct Model {
    Json doc;
    std::string bin;
};

std::string read_bytes(const std::filesystem::path &path) { return read_file(path); }

Model read_model(const std::filesystem::path &path) {
    const std::string bytes = read_bytes(path);
    Model m;
    // A GLB: the JSON chunk's length sits at offset 12 and its text starts at 20. The binary chunk
    // follows right after the JSON when the file is long enough for its 8-byte header, with its
    // length first and its bytes 8 further on.
    if (bytes.compare(0, 4, "glTF") == 0) {
        std::uint32_t json_length = 0;
        std::memcpy(&json_length, bytes.data() + 12, 4);
        m.doc = Json::parse(bytes.substr(20, json_length));
        const std::size_t bin_at = 20 + json_length;
        if (bytes.size() >= bin_at + 8) {
            std::uint32_t bin_length = 0;
            std::memcpy(&bin_length, bytes.data() + bin_at, 4);
            m.bin = bytes.substr(bin_at + 8, bin_length);
        }
    } else {
        // A .gltf: the whole text is JSON, and buffer 0's uri names a file beside the model.
        m.doc = Json::parse(bytes);
        m.bin = read_bytes(path.parent_path() / m.doc["buffers"][0]["uri"].get<std::string>());
    }
    return m;
}

std::string view_bytes(const Model &m, std::size_t view_index) {
    const Json &view = m.doc["bufferViews"][view_index];
    return m.bin.substr(view.value("byteOffset", 0u), view["byteLength"].get<std::size_t>());
}

// The primitive's positions as stored (or decoded).
std::vector<std::array<double, 3>> primitive_positions(const Model &m, const Json &primitive) {
    std::vector<std::array<double, 3>> out;
    if (primitive.contains("extensions") && primitive["extensions"].contains("KHR_draco_mesh_compression")) {
        const Json &draco = primitive["extensions"]["KHR_draco_mesh_compression"];
        const DracoGeometry g = decode_draco(view_bytes(m, draco["bufferView"].get<std::size_t>()));
        if (!g.error.empty()) throw std::runtime_error("Draco: " + g.error);
        for (const auto &p : g.positions) out.push_back({p[0], p[1], p[2]});
        return out;
    }
    const Json &accessor = m.doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()];
    const Json &view = m.doc["bufferViews"][accessor["bufferView"].get<std::size_t>()];
    // Positions are three floats, so 12 bytes apart when the view gives no stride; an interleaved
    // view with stride 24 puts vertex i at start + 24·i.
    const std::size_t stride = view.value("byteStride", 12u);
    const std::size_t start = view.value("byteOffset", 0u) + accessor.value("byteOffset", 0u);
    for (std::size_t i = 0; i < accessor["count"].get<std::size_t>(); ++i) {
        float p[3];
        std::memcpy(p, m.bin.data() + start + i * stride, 12);
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

// Each node's world matrix is its parent's times its own. Every vertex is mapped by it as an
// affine point, with the translation in world[12..14], and the children recurse with this node's
// world matrix.
void walk(const Model &m, std::size_t index, const Matrix &parent, WorldPositions &out) {
    const Json &node = m.doc["nodes"][index];
    const Matrix world = times(parent, local(node));
    if (node.contains("mesh"))
        for (const auto &primitive : m.doc["meshes"][node["mesh"].get<std::size_t>()]["primitives"])
            for (const auto &p : primitive_positions(m, primitive))
                out.positions.push_back({world[0] * p[0] + world[4] * p[1] + world[8] * p[2] + world[12],
                                         world[1] * p[0] + world[5] * p[1] + world[9] * p[2] + world[13],
                                         world[2] * p[0] + world[6] * p[1] + world[10] * p[2] + world[14]});
    for (const auto &child : node.value("children", Json::array())) walk(m, child.get<std::size_t>(), world, out);
}

}  // namespace

WorldPositions world_positions(const std::filesystem::path &model) {
    WorldPositions out;
    try {
        const Model m = read_model(model);
        const Matrix identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Uses the scene named by "scene", or scene 0 when the document names none.
        for (const auto &root : m.doc["scenes"][m.doc.value("scene", 0)]["nodes"]) walk(m, root.get<std::size_t>(), identity, out);
    } catch (const std::exception &e) {
        out.error = e.what();
    }
    return out;
}

// Pads JSON with spaces and binary with zeros to multiples of 4. The total length counts the
// 12-byte header and two 8-byte chunk headers, so 10 bytes of JSON and 5 of binary give
// 12+8+12+8+8 = 48.
void write_glb_file(const std::filesystem::path &path, const std::string &json, const std::string &bin) {
    std::string text = json, body = bin;
    while (text.size() % 4) text.push_back(' ');
    while (body.size() % 4) body.push_back('\0');
    std::string out = "glTF";
    auto u32 = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    u32(2);
    u32(static_cast<std::uint32_t>(12 + 8 + text.size() + 8 + body.size()));
    u32(static_cast<std::uint32_t>(text.size()));
    // The glTF binary format's chunk type for JSON; the one at 181 is its type for BIN.
    u32(0x4E4F534A);
    out += text;
    u32(static_cast<std::uint32_t>(body.size()));
    u32(0x004E4942);
    out += body;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace engine_test
