/*
 * Rewrites a GLB so that each eligible triangle primitive is stored as one
 * KHR_draco_mesh_compression stream. draco_compressed_glb first counts the users of every
 * accessor. For each primitive, compress_primitive then reads the primitive's accessors from the
 * binary chunk, encodes a draco::Mesh and decodes it again. describe_accessors rewrites the
 * accessors from that decoded mesh, and a new buffer view is appended whose bytes are held in
 * `added`. Only after every primitive has been tried does repack rebuild the buffer, so view
 * indices keep their original meaning throughout the loop.
 */
#include "engine/model/draco_meshes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>

#include "engine/common/report.h"
#include "engine/model/draco_encoding.h"

namespace vaxo::engine {

namespace {

using Json = nlohmann::ordered_json;
// The extension name, written into each compressed primitive and into extensionsUsed and
// extensionsRequired.
constexpr const char *kExtension = "KHR_draco_mesh_compression";
// Assimp marks triangles made from polygons; Draco orders the triangles anew, so the mark goes.
constexpr const char *kPolygonMark = "FB_ngon_encoding";

// Components per element from the accessor's type. Matrix types and anything else give 0, which
// makes read_elements refuse the accessor.
int components_of(const Json &accessor) {
    const std::string type = accessor.value("type", "");
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4") return 4;
    return 0;
}

// Bytes per component for glTF componentType codes. An unknown code gives 0, which makes
// read_elements refuse the accessor.
std::size_t component_size(int component_type) {
    switch (component_type) {
    case 5120:
    case 5121: return 1;
    case 5122:
    case 5123: return 2;
    case 5125:
    case 5126: return 4;
    default: return 0;
    }
}

// Maps the same codes to Draco types. Unknown codes fall to DT_FLOAT32, but only accessors that
// read_elements accepted reach this function, and component_size knows all of their codes.
draco::DataType draco_type(int component_type) {
    switch (component_type) {
    case 5120: return draco::DT_INT8;
    case 5121: return draco::DT_UINT8;
    case 5122: return draco::DT_INT16;
    case 5123: return draco::DT_UINT16;
    case 5125: return draco::DT_UINT32;
    default: return draco::DT_FLOAT32;
    }
}

// rfind(prefix, 0) is a prefix test, so TEXCOORD_0 and COLOR_1 match. Any other name becomes
// GENERIC, which none of draco_stream's quantization settings touches.
draco::GeometryAttribute::Type semantic_type(const std::string &name) {
    if (name == "POSITION") return draco::GeometryAttribute::POSITION;
    if (name == "NORMAL") return draco::GeometryAttribute::NORMAL;
    if (name.rfind("TEXCOORD_", 0) == 0) return draco::GeometryAttribute::TEX_COORD;
    if (name.rfind("COLOR_", 0) == 0) return draco::GeometryAttribute::COLOR;
    return draco::GeometryAttribute::GENERIC;
}

// Only unsigned JSON numbers count. A missing key, a negative value or a fractional value gives
// `fallback`.
std::uint64_t unsigned_or(const Json &object, const char *key, std::uint64_t fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

// One accessor's elements, packed one after another.
struct Elements {
    int component_type = 0, components = 0;
    bool normalized = false;
    std::uint64_t count = 0;
    // count × components × component size bytes, with any stride removed.
    std::string bytes;
};

// None when the accessor has no buffer view of its own to read (sparse, or outside the buffer).
std::optional<Elements> read_elements(const Json &doc, std::string_view bin, const Json &index) {
    const Json &accessors = doc["accessors"];
    // The index must be an unsigned number inside the accessors array.
    if (!index.is_number_unsigned() || index.get<std::uint64_t>() >= accessors.size()) return std::nullopt;
    const Json &accessor = accessors[index.get<std::size_t>()];
    Elements e;
    e.component_type = accessor.value("componentType", 0);
    e.components = components_of(accessor);
    e.normalized = accessor.value("normalized", false);
    e.count = unsigned_or(accessor, "count", 0);
    const std::size_t size = component_size(e.component_type);
    // The ~0ull fallback makes a missing bufferView fail the range check below.
    const std::uint64_t view_index = unsigned_or(accessor, "bufferView", ~0ull);
    if (accessor.contains("sparse") || size == 0 || e.components == 0 || e.count == 0 || !doc.contains("bufferViews") ||
        view_index >= doc["bufferViews"].size())
        return std::nullopt;
    const Json &view = doc["bufferViews"][view_index];
    // Only buffer 0, the GLB's binary chunk, is readable here.
    if (unsigned_or(view, "buffer", 0) != 0) return std::nullopt;
    const std::uint64_t element = size * e.components;
    // A missing byteStride means tightly packed elements, so the stride equals the element size.
    const std::uint64_t stride = unsigned_or(view, "byteStride", element);
    const std::uint64_t start = unsigned_or(view, "byteOffset", 0) + unsigned_or(accessor, "byteOffset", 0);
    const std::uint64_t end = unsigned_or(view, "byteOffset", 0) + unsigned_or(view, "byteLength", 0);
    // The last element must end within both the view and the chunk. For example, start 0, count 3,
    // stride 16 and element 12 need 0 + 2 × 16 + 12 = 44 bytes. count is nonzero here, so count −
    // 1 cannot wrap.
    if (stride < element || start + (e.count - 1) * stride + element > std::min<std::uint64_t>(end, bin.size())) return std::nullopt;
    e.bytes.resize(e.count * element);
    // Copies each element out of its stride into tightly packed bytes.
    for (std::uint64_t i = 0; i < e.count; ++i) std::memcpy(e.bytes.data() + i * element, bin.data() + start + i * stride, element);
    return e;
}

// How many places name each accessor.
std::vector<unsigned> accessor_users(const Json &doc) {
    // One counter per accessor. Indices that are not unsigned numbers, or that lie out of range,
    // are ignored.
    std::vector<unsigned> users(doc.contains("accessors") ? doc["accessors"].size() : 0, 0);
    auto use = [&](const Json &index) {
        if (index.is_number_unsigned() && index.get<std::uint64_t>() < users.size()) ++users[index.get<std::size_t>()];
    };
    auto use_all = [&](const Json &map) {
        if (map.is_object())
            for (const auto &[name, index] : map.items()) use(index);
    };
    // Counts uses by primitive attributes, indices, morph targets, skin inverse bind matrices and
    // animation samplers.
    for (const auto &mesh : doc.value("meshes", Json::array()))
        for (const auto &primitive : mesh.value("primitives", Json::array())) {
            use_all(primitive.value("attributes", Json::object()));
            use(primitive.value("indices", Json()));
            for (const auto &target : primitive.value("targets", Json::array())) use_all(target);
        }
    for (const auto &skin : doc.value("skins", Json::array())) use(skin.value("inverseBindMatrices", Json()));
    for (const auto &animation : doc.value("animations", Json::array()))
        for (const auto &sampler : animation.value("samplers", Json::array())) {
            use(sampler.value("input", Json()));
            use(sampler.value("output", Json()));
        }
    return users;
}

struct DracoPrimitive {
    std::string stream;
    // Kept as a JSON object so it can be placed directly into the extension's attributes field.
    Json attribute_ids = Json::object();  // attribute name -> Draco unique id
    // Taken from the decoded mesh, not from the input accessors.
    std::uint32_t points = 0, faces = 0;
    // Held so that describe_accessors can compute bounds from the decoded values.
    std::unique_ptr<draco::Mesh> decoded;
};

// The primitive as one Draco stream; none when Draco cannot hold it as it is.
std::optional<DracoPrimitive> compress_primitive(const Json &doc, std::string_view bin, const Json &primitive,
                                                         const std::vector<unsigned> &users) {
    const Json attributes = primitive.value("attributes", Json::object());
    const Json indices_index = primitive.value("indices", Json());
    const Json extensions = primitive.value("extensions", Json::object());
    // Any extension besides the polygon mark makes the primitive ineligible. The mark alone is
    // allowed because it is erased once the primitive is compressed.
    const bool other_extensions = extensions.size() > (extensions.contains(kPolygonMark) ? 1u : 0u);
    // Requires mode 4 (triangles), which is also the default when mode is absent. The primitive
    // must also have no morph targets, a POSITION attribute and an index accessor.
    if (primitive.value("mode", 4) != 4 || primitive.contains("targets") || other_extensions || !attributes.contains("POSITION") ||
        !indices_index.is_number_unsigned())
        return std::nullopt;
    // Data another primitive, skin or animation reads would lose its order under it.
    auto own = [&](const Json &index) {
        // Exactly one user, which is this primitive itself.
        return index.is_number_unsigned() && index.get<std::uint64_t>() < users.size() && users[index.get<std::size_t>()] == 1;
    };
    if (!own(indices_index)) return std::nullopt;
    for (const auto &[name, index] : attributes.items())
        if (!own(index)) return std::nullopt;

    const auto indices = read_elements(doc, bin, indices_index);
    // Indices must be scalar, a whole number of triangles, and of an unsigned integer type. The
    // float and signed codes are refused.
    if (!indices || indices->components != 1 || indices->count % 3 != 0 || indices->component_type == 5126 ||
        indices->component_type == 5120 || indices->component_type == 5122)
        return std::nullopt;
    const auto positions = read_elements(doc, bin, attributes["POSITION"]);
    // Positions must be three floats per element.
    if (!positions || positions->component_type != 5126 || positions->components != 3) return std::nullopt;
    const std::uint64_t points = positions->count;
    // Draco point indices are 32-bit, so larger point counts are refused.
    if (points > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    draco::Mesh mesh;
    mesh.set_num_points(static_cast<std::uint32_t>(points));
    const std::uint64_t faces = indices->count / 3;
    mesh.SetNumFaces(faces);
    const std::size_t index_size = component_size(indices->component_type);
    for (std::uint64_t f = 0; f < faces; ++f) {
        draco::Mesh::Face face;
        for (int c = 0; c < 3; ++c) {
            std::uint32_t value = 0;
            // Widens a 1-, 2- or 4-byte index into a zeroed 32-bit value.
            std::memcpy(&value, indices->bytes.data() + (f * 3 + c) * index_size, index_size);
            // A single index past the vertices leaves the whole primitive uncompressed.
            if (value >= points) return std::nullopt;
            face[c] = draco::PointIndex(value);
        }
        mesh.SetFace(draco::FaceIndex(static_cast<std::uint32_t>(f)), face);
    }
    DracoPrimitive out;
    for (const auto &[name, index] : attributes.items()) {
        const auto elements = read_elements(doc, bin, index);
        // Every attribute must have exactly one element per position.
        if (!elements || elements->count != points) return std::nullopt;
        const int id = add_draco_attribute(mesh, semantic_type(name), draco_type(elements->component_type), elements->components,
                                           elements->normalized, elements->bytes.data(), static_cast<std::uint32_t>(points));
        if (id < 0) return std::nullopt;
        // Records the id for the extension's attributes map; it equals the attribute's index in
        // the mesh.
        out.attribute_ids[name] = id;
    }
    // No grid is passed, so positions are quantized over their own extent.
    auto stream = draco_stream(mesh);
    if (!stream) return std::nullopt;
    out.stream = stream.release_value();

    // Read back as a reader reads it: Draco may add or merge points, and the accessors must say
    // what comes out.
    draco::DecoderBuffer buffer;
    buffer.Init(out.stream.data(), out.stream.size());
    draco::Decoder decoder;
    auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
    if (!decoded.ok()) return std::nullopt;
    out.decoded = std::move(decoded).value();
    // These counts can differ from the input, because Draco may add or merge points.
    out.points = out.decoded->num_points();
    out.faces = out.decoded->num_faces();
    // An accessor counts one element at least: a mesh whose every face Draco dropped stays as it was.
    if (out.points == 0 || out.faces == 0) return std::nullopt;
    return out;
}

// The accessors of a compressed primitive: no buffer view, counts and bounds as decoded.
void describe_accessors(Json &doc, const Json &primitive, const DracoPrimitive &draco) {
    Json &accessors = doc["accessors"];
    // compress_primitive has already checked that this index is valid.
    Json &indices = accessors[primitive["indices"].get<std::size_t>()];
    // The data now comes from the Draco stream, so the view, offset and stale bounds go.
    indices.erase("bufferView");
    indices.erase("byteOffset");
    indices.erase("min");
    indices.erase("max");
    // For example, 100 decoded faces give a count of 300.
    indices["count"] = std::uint64_t(draco.faces) * 3;
    const int type = indices.value("componentType", 5125);
    const std::uint64_t largest = draco.points == 0 ? 0 : draco.points - 1;
    // Widens the index type when the decoded points no longer fit it. For example, 300 points give
    // a largest index of 299, which is over 0xFF, so an unsigned-byte accessor becomes
    // unsigned-short. 70000 points go straight to the 32-bit type.
    if ((type == 5121 && largest > 0xFF) || (type == 5123 && largest > 0xFFFF)) indices["componentType"] = largest > 0xFFFF ? 5125 : 5123;
    for (const auto &[name, index] : primitive["attributes"].items()) {
        Json &accessor = accessors[index.get<std::size_t>()];
        accessor.erase("bufferView");
        accessor.erase("byteOffset");
        accessor["count"] = draco.points;
        const bool floats = accessor.value("componentType", 0) == 5126;
        // Bounds are kept only for float accessors. They are recomputed for POSITION, which glTF
        // requires to carry them, and for accessors that already had them; all others lose them.
        if (!floats || (!accessor.contains("min") && name != "POSITION")) {
            accessor.erase("min");
            accessor.erase("max");
            continue;
        }
        // Looked up by the unique id recorded at encode time.
        const draco::PointAttribute *attribute = draco.decoded->GetAttributeByUniqueId(draco.attribute_ids[name].get<std::uint32_t>());
        const int n = components_of(accessor);
        std::vector<float> value(static_cast<std::size_t>(n)), low(value.size(), std::numeric_limits<float>::max()),
            high(value.size(), std::numeric_limits<float>::lowest());
        for (std::uint32_t p = 0; p < draco.points; ++p) {
            // mapped_index finds the point's value entry, and ConvertValue returns it as float
            // after dequantization.
            attribute->ConvertValue<float>(attribute->mapped_index(draco::PointIndex(p)), static_cast<std::int8_t>(n), value.data());
            for (int c = 0; c < n; ++c) {
                low[c] = std::min(low[c], value[c]);
                high[c] = std::max(high[c], value[c]);
            }
        }
        // Bounds of the decoded values, so they match what a reader will decode.
        accessor["min"] = low;
        accessor["max"] = high;
    }
}

// The buffer again, holding only the views something still reads, each at a multiple of four.
// Views from `added` follow the document's own, numbered on from them.
std::string repack(Json &doc, std::string_view bin, const std::vector<std::string> &added) {
    Json &views = doc["bufferViews"];
    // The first `own` views point into the original chunk; the rest take their bytes from `added`
    // in order.
    const std::size_t own = views.size() - added.size();
    std::vector<char> used(views.size(), 0);
    auto mark = [&](const Json &holder) {
        const std::uint64_t v = unsigned_or(holder, "bufferView", ~0ull);
        if (v < used.size()) used[v] = 1;
    };
    // A view is kept only if an accessor, an image or a Draco extension still names it. Views used
    // only by accessors that were just compressed are dropped.
    for (const auto &accessor : doc.value("accessors", Json::array())) mark(accessor);
    for (const auto &image : doc.value("images", Json::array())) mark(image);
    for (const auto &mesh : doc.value("meshes", Json::array()))
        for (const auto &primitive : mesh.value("primitives", Json::array()))
            if (primitive.contains("extensions") && primitive["extensions"].contains(kExtension))
                mark(primitive["extensions"][kExtension]);
    std::string packed;
    std::vector<std::int64_t> renumbered(views.size(), -1);
    Json kept = Json::array();
    for (std::size_t v = 0; v < views.size(); ++v) {
        if (!used[v]) continue;
        // Clamping the offset keeps substr from throwing; substr also shortens any length that
        // runs past the end.
        const std::uint64_t offset = std::min<std::uint64_t>(unsigned_or(views[v], "byteOffset", 0), bin.size());
        const std::string_view bytes =
            v < own ? bin.substr(offset, unsigned_or(views[v], "byteLength", 0)) : std::string_view(added[v - own]);
        while (packed.size() % 4 != 0) packed.push_back('\0');
        Json view = views[v];
        view["buffer"] = 0;
        view["byteOffset"] = packed.size();
        view["byteLength"] = bytes.size();
        packed.append(bytes);
        // Maps old view numbers to new ones. Dropped views keep -1, and nothing names them after
        // the marking above.
        renumbered[v] = static_cast<std::int64_t>(kept.size());
        kept.push_back(std::move(view));
    }
    auto renumber = [&](Json &holder) {
        const std::uint64_t v = unsigned_or(holder, "bufferView", ~0ull);
        if (v < renumbered.size()) holder["bufferView"] = renumbered[v];
    };
    for (auto &accessor : doc["accessors"]) renumber(accessor);
    if (doc.contains("images"))
        for (auto &image : doc["images"]) renumber(image);
    for (auto &mesh : doc["meshes"])
        for (auto &primitive : mesh["primitives"])
            if (primitive.contains("extensions") && primitive["extensions"].contains(kExtension))
                renumber(primitive["extensions"][kExtension]);
    views = std::move(kept);
    // Records the unpadded length; write_glb adds the chunk padding itself.
    doc["buffers"][0]["byteLength"] = packed.size();
    return packed;
}

// The polygon mark left in extensionsUsed only while a primitive still carries it.
void forget_unused_polygon_mark(Json &doc) {
    // Leaves the declarations alone as soon as any primitive still carries the mark.
    for (const auto &mesh : doc["meshes"])
        for (const auto &primitive : mesh["primitives"])
            if (primitive.contains("extensions") && primitive["extensions"].contains(kPolygonMark)) return;
    for (const char *key : {"extensionsUsed", "extensionsRequired"}) {
        if (!doc.contains(key) || !doc[key].is_array()) continue;
        Json kept = Json::array();
        for (const auto &name : doc[key])
            if (name != kPolygonMark) kept.push_back(name);
        doc[key] = std::move(kept);
    }
}

void declare_extension(Json &doc, const char *key) {
    Json &list = doc[key];
    if (!list.is_array()) list = Json::array();
    // Added once, even if the name is already present.
    if (std::find(list.begin(), list.end(), kExtension) == list.end()) list.push_back(kExtension);
}

}  // namespace

std::string draco_compressed_glb(const GlbParts &glb, std::vector<std::string> &warnings) {
    // Works on a copy, so the caller's glb.json stays unchanged.
    Json doc = glb.json;
    // Without meshes, without views, or with anything other than exactly one buffer, the document
    // is written back with its original binary.
    if (!doc.contains("meshes") || !doc["buffers"].is_array() || doc["buffers"].size() != 1 || !doc.contains("bufferViews"))
        return write_glb(doc, glb.bin);
    // Counted once before any rewrite, so changes made during the loop cannot alter which
    // primitives are eligible.
    const std::vector<unsigned> users = accessor_users(doc);
    std::vector<std::string> added;
    std::size_t compressed = 0, left = 0;
    for (auto &mesh : doc["meshes"])
        for (auto &primitive : mesh["primitives"]) {
            auto draco = compress_primitive(doc, glb.bin, primitive, users);
            if (!draco) {
                ++left;
                continue;
            }
            describe_accessors(doc, primitive, *draco);
            // Left without byteOffset, which repack assigns. The view's index is the new array
            // size minus one.
            doc["bufferViews"].push_back({{"buffer", 0}, {"byteLength", draco->stream.size()}});
            if (primitive.contains("extensions")) primitive["extensions"].erase(kPolygonMark);
            primitive["extensions"][kExtension] = {{"bufferView", doc["bufferViews"].size() - 1}, {"attributes", draco->attribute_ids}};
            // Streams are held in the same order as the views appended for them, which is the
            // order repack expects.
            added.push_back(std::move(draco->stream));
            ++compressed;
        }
    if (left > 0)
        warnings.push_back(counted(left, "mesh primitive", "mesh primitives") + " of " + std::to_string(compressed + left) +
                           " not compressed with Draco (lines or points, morph targets, data shared with others, or geometry "
                           "Draco cannot encode)");
    // With nothing compressed, the extension is not declared and the original binary is kept.
    if (compressed == 0) return write_glb(doc, glb.bin);
    forget_unused_polygon_mark(doc);
    declare_extension(doc, "extensionsUsed");
    declare_extension(doc, "extensionsRequired");
    // Runs after every accessor has lost its view, so the compressed data's old views are dropped.
    const std::string bin = repack(doc, glb.bin, added);
    return write_glb(doc, bin);
}

}  // namespace vaxo::engine
