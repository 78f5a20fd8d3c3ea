/*
 * Computes the world-space box of a GLB's mesh positions as a glTF reader would place them. Walk
 * descends depth-first from the default scene's root nodes, composing each node's local Affine
 * onto its parent's, and adds every position it finds to one shared Bounds3. Float VEC3 positions
 * stored plainly in a bufferView are read from the binary chunk one by one. Any other position
 * accessor adds the eight corners of its min/max box. Broken indexes, out-of-range positions or
 * missing min/max end the walk with an error; a document without a nodes array answers an empty
 * box.
 */
#include "engine/model/written_bounds.h"

#include <cmath>
#include <cstring>

namespace vaxo::engine {

namespace {

using Json = nlohmann::ordered_json;

// x' = a x + t, in double precision.
struct Affine {
    double a[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double t[3] = {0, 0, 0};

    // Answers this transform applied after local: matrix a·local.a and translation a·local.t + t,
    // so a point goes through the child's transform first, then the parent's.
    Affine then_local(const Affine &local) const {
        Affine out;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) out.a[i][j] = a[i][0] * local.a[0][j] + a[i][1] * local.a[1][j] + a[i][2] * local.a[2][j];
            out.t[i] = a[i][0] * local.t[0] + a[i][1] * local.t[1] + a[i][2] * local.t[2] + t[i];
        }
        return out;
    }
    void add_to(Bounds3 &bounds, double x, double y, double z) const {
        bounds.add(a[0][0] * x + a[0][1] * y + a[0][2] * z + t[0], a[1][0] * x + a[1][1] * y + a[1][2] * z + t[1],
                   a[2][0] * x + a[2][1] * y + a[2][2] * z + t[2]);
    }
};

// True only for an array of exactly count numbers; values before a non-number may already be
// written to out.
bool numbers(const Json &node, const char *key, std::size_t count, double *out) {
    const auto it = node.find(key);
    if (it == node.end() || !it->is_array() || it->size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (!(*it)[i].is_number()) return false;
        out[i] = (*it)[i].get<double>();
    }
    return true;
}

// The node's own transform: its matrix (column by column), else translation * rotation * scale.
Affine local_transform(const Json &node) {
    Affine f;
    double m[16];
    if (numbers(node, "matrix", 16, m)) {
        for (int i = 0; i < 3; ++i) {
            // glTF stores the matrix column by column, so row i, column j is m[j*4+i] and the
            // translation is m[12..14]; the bottom row is not read.
            for (int j = 0; j < 3; ++j) f.a[i][j] = m[j * 4 + i];
            f.t[i] = m[12 + i];
        }
        return f;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    numbers(node, "translation", 3, t);
    numbers(node, "rotation", 4, q);
    numbers(node, "scale", 3, s);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    // Rotation matrix of the quaternion (x, y, z, w). For q = (0, 0, 0.7071, 0.7071), r[0][1] = -1
    // and r[1][0] = 1, so (1, 0, 0) turns to (0, 1, 0).
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i) {
        // Column j scaled by s[j] forms rotation × scale, so scale is applied before rotation and
        // translation last.
        for (int j = 0; j < 3; ++j) f.a[i][j] = r[i][j] * s[j];
        f.t[i] = t[i];
    }
    return f;
}

// Negative, fractional, missing or non-number values all give fallback.
std::uint64_t unsigned_or(const Json &object, const char *key, std::uint64_t fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

class Walk {
public:
    Walk(const Json &doc, std::string_view bin) : m_doc(doc), m_bin(bin) {}

    Status node(std::uint64_t index, const Affine &parent, std::size_t depth) {
        const Json &nodes = m_doc["nodes"];
        // No chain of nodes can be deeper than the node count, so a cycle in children stops here
        // with an error instead of recursing without end.
        if (index >= nodes.size() || depth > nodes.size()) return make_error("the model as written has a broken node tree");
        const Json &node = nodes[index];
        const Affine world = parent.then_local(local_transform(node));
        const std::uint64_t mesh = unsigned_or(node, "mesh", ~0ull);
        if (mesh != ~0ull) {
            if (!m_doc.contains("meshes") || mesh >= m_doc["meshes"].size()) return make_error("the model as written names a mesh it lacks");
            // Missing primitives, attributes or POSITION fall back to empty values, and those add
            // nothing.
            for (const auto &primitive : m_doc["meshes"][mesh].value("primitives", Json::array()))
                TRY(positions(primitive.value("attributes", Json::object()).value("POSITION", Json()), world));
        }
        for (const auto &child : node.value("children", Json::array()))
            if (child.is_number_unsigned()) TRY(this->node(child.get<std::uint64_t>(), world, depth + 1));
        return {};
    }

    const Bounds3 &bounds() const { return m_bounds; }

private:
    Status positions(const Json &index, const Affine &world) {
        // A mesh whose POSITION names no accessor in range adds nothing and is not an error.
        if (!index.is_number_unsigned() || !m_doc.contains("accessors") || index.get<std::uint64_t>() >= m_doc["accessors"].size())
            return {};
        const Json &accessor = m_doc["accessors"][index.get<std::size_t>()];
        const std::uint64_t count = unsigned_or(accessor, "count", 0);
        const std::uint64_t view_index = unsigned_or(accessor, "bufferView", ~0ull);
        const bool plain = !accessor.contains("sparse") && accessor.value("componentType", 0) == 5126 &&
                           accessor.value("type", "") == "VEC3" && m_doc.contains("bufferViews") &&
                           view_index < m_doc["bufferViews"].size();
        if (plain) {
            const Json &view = m_doc["bufferViews"][view_index];
            // Without a byteStride, three floats lie packed 12 bytes apart.
            const std::uint64_t stride = unsigned_or(view, "byteStride", 12);
            const std::uint64_t start = unsigned_or(view, "byteOffset", 0) + unsigned_or(accessor, "byteOffset", 0);
            // The last position must end inside the binary chunk. With count 3, stride 12 and
            // start 0, 36 bytes are needed. A count of 0 skips this check and reads nothing.
            if (count > 0 && (stride < 12 || start + (count - 1) * stride + 12 > m_bin.size()))
                return make_error("the model as written holds positions beyond its buffer");
            for (std::uint64_t i = 0; i < count; ++i) {
                float p[3];
                std::memcpy(p, m_bin.data() + start + i * stride, 12);
                world.add_to(m_bounds, p[0], p[1], p[2]);
            }
            return {};
        }
        double low[3], high[3];
        if (!numbers(accessor, "min", 3, low) || !numbers(accessor, "max", 3, high))
            return make_error("the model as written holds positions without bounds");
        // The box of the eight transformed corners holds every transformed point of the box. Bits
        // 0, 1 and 2 pick high x, y and z: corner 5 is (high x, low y, high z).
        for (int corner = 0; corner < 8; ++corner)
            world.add_to(m_bounds, corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1], corner & 4 ? high[2] : low[2]);
        return {};
    }

    const Json &m_doc;
    std::string_view m_bin;
    Bounds3 m_bounds;
};

}  // namespace

Result<Bounds3> written_bounds(const GlbParts &glb) {
    const Json &doc = glb.json;
    if (!doc.contains("nodes") || !doc["nodes"].is_array()) return Bounds3{};
    Walk walk(doc, glb.bin);
    // The scene index defaults to 0. With no scenes, or an index out of range, no node is walked
    // and the box stays empty.
    const std::uint64_t scene = unsigned_or(doc, "scene", 0);
    if (doc.contains("scenes") && doc["scenes"].is_array() && scene < doc["scenes"].size()) {
        for (const auto &root : doc["scenes"][scene].value("nodes", Json::array()))
            if (root.is_number_unsigned()) TRY(walk.node(root.get<std::uint64_t>(), Affine{}, 0));
    }
    return walk.bounds();
}

}  // namespace vaxo::engine
