/*
 * Reads Draco streams back with the draco library's own decoder and pulls the Draco-compressed
 * primitives out of a GLB, so tests can compare decoded geometry against what the glTF accessors
 * declare. decode_draco reports decoder failures through the error string rather than by throwing.
 * draco_primitives locates the GLB's binary chunk, slices each primitive's buffer view out of it
 * and passes the slice to decode_draco. It then records the accessor counts, the position bounds
 * and the extension's attribute ids beside the decoded result.
 */
#include "support/draco_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>
#include <nlohmann/json.hpp>

#include "support/model_reader.h"
#include "support/run_engine.h"

namespace engine_test {

DracoGeometry decode_draco(std::string_view stream) {
    DracoGeometry g;
    draco::DecoderBuffer buffer;
    buffer.Init(stream.data(), stream.size());
    draco::Decoder decoder;
    // The geometry type is read first because meshes and point clouds need different decode calls;
    // when it fails, only error is set and every other field stays zero or empty.
    const auto type = draco::Decoder::GetEncodedGeometryType(&buffer);
    if (!type.ok()) {
        g.error = type.status().error_msg();
        return g;
    }
    std::unique_ptr<draco::PointCloud> cloud;
    if (type.value() == draco::TRIANGULAR_MESH) {
        auto mesh = decoder.DecodeMeshFromBuffer(&buffer);
        if (!mesh.ok()) {
            g.error = mesh.status().error_msg();
            return g;
        }
        // Faces are read before the mesh is moved into cloud; the point-cloud branch leaves faces
        // at 0.
        g.faces = mesh.value()->num_faces();
        cloud = std::move(mesh).value();
    } else {
        auto points = decoder.DecodePointCloudFromBuffer(&buffer);
        if (!points.ok()) {
            g.error = points.status().error_msg();
            return g;
        }
        cloud = std::move(points).value();
    }
    g.points = cloud->num_points();
    // Sorting makes these ids directly comparable with DracoPrimitive::declared_ids, which are
    // sorted the same way.
    for (int a = 0; a < cloud->num_attributes(); ++a) g.attribute_ids.push_back(static_cast<int>(cloud->attribute(a)->unique_id()));
    std::sort(g.attribute_ids.begin(), g.attribute_ids.end());
    // Values go through mapped_index, so points that share an attribute value each get their own
    // copy; without a POSITION attribute, positions stays empty.
    if (const draco::PointAttribute *position = cloud->GetNamedAttribute(draco::GeometryAttribute::POSITION)) {
        g.positions.resize(g.points);
        for (std::uint32_t p = 0; p < g.points; ++p)
            position->ConvertValue<float, 3>(position->mapped_index(draco::PointIndex(p)), g.positions[p].data());
    }
    const draco::PointAttribute *colour = cloud->GetNamedAttribute(draco::GeometryAttribute::COLOR);
    // Only 8-bit, three-component colours are copied; any other colour layout leaves colours
    // empty.
    if (colour && colour->data_type() == draco::DT_UINT8 && colour->num_components() == 3) {
        g.colours.resize(g.points);
        for (std::uint32_t p = 0; p < g.points; ++p) colour->GetMappedValue(draco::PointIndex(p), g.colours[p].data());
    }
    return g;
}

std::vector<DracoPrimitive> draco_primitives(const std::filesystem::path &glb) {
    std::vector<DracoPrimitive> found;
    const std::string bytes = read_file(glb);
    const GltfDocument doc_text = read_gltf_document(glb);
    const auto doc = nlohmann::json::parse(doc_text.json_text, nullptr, false);
    // Parsing runs with exceptions off, so invalid JSON yields a discarded value and an empty
    // result, as does a file shorter than the 12-byte GLB header plus the 8-byte JSON chunk
    // header.
    if (doc.is_discarded() || bytes.size() < 20) return found;
    // The binary chunk follows the JSON chunk (padded to four bytes) and its own 8-byte header.
    const std::size_t bin_at = 20 + doc_text.json_text.size() + 8;
    const std::string_view bin = bin_at <= bytes.size() ? std::string_view(bytes).substr(bin_at) : std::string_view();
    for (const auto &mesh : doc.value("meshes", nlohmann::json::array()))
        for (const auto &primitive : mesh["primitives"]) {
            const auto extensions = primitive.value("extensions", nlohmann::json::object());
            if (!extensions.contains("KHR_draco_mesh_compression")) continue;
            const auto &draco = extensions["KHR_draco_mesh_compression"];
            const auto &view = doc["bufferViews"][draco["bufferView"].get<std::size_t>()];
            DracoPrimitive p;
            // A missing byteOffset counts as 0; string_view::substr throws std::out_of_range if
            // the offset lies past the end of bin, and a length running past the end is cut short.
            p.geometry = decode_draco(bin.substr(view.value("byteOffset", 0u), view["byteLength"].get<std::size_t>()));
            const auto &position = doc["accessors"][primitive["attributes"]["POSITION"].get<std::size_t>()];
            p.position_count = position["count"];
            p.index_count = doc["accessors"][primitive["indices"].get<std::size_t>()]["count"];
            for (int a = 0; a < 3; ++a) {
                p.min[a] = position["min"][a];
                p.max[a] = position["max"][a];
            }
            // Starts from the index accessor, and the loop below ANDs in every attribute accessor,
            // so the flag stays true only if none of them has a bufferView.
            p.accessors_without_views = !doc["accessors"][primitive["indices"].get<std::size_t>()].contains("bufferView");
            // Ids come from the extension's attribute map and are sorted to match
            // geometry.attribute_ids.
            for (const auto &[name, id] : draco["attributes"].items()) p.declared_ids.push_back(id.get<int>());
            std::sort(p.declared_ids.begin(), p.declared_ids.end());
            for (const auto &[name, index] : primitive["attributes"].items())
                p.accessors_without_views = p.accessors_without_views && !doc["accessors"][index.get<std::size_t>()].contains("bufferView");
            found.push_back(std::move(p));
        }
    return found;
}

}  // namespace engine_test
