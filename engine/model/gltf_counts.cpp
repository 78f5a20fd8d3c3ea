/*
 * Counts the meshes, vertices, faces, materials and images of a written glTF JSON document and
 * copies the totals into a conversion report. count_gltf walks every mesh's primitives, checks
 * that their POSITION and indices fields name accessors that exist, and sums vertex counts and
 * faces; add_model_counts then stores the five totals under fixed keys.
 */
#include "engine/model/gltf_counts.h"

#include <set>

#include "engine/model/dropped_faces.h"

namespace vaxo::engine {

namespace {

// A key that is missing or not an array counts as zero rather than failing.
std::uint64_t array_size(const nlohmann::ordered_json &document, const char *key) {
    const auto it = document.find(key);
    return it != document.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

Result<GltfCounts> count_gltf(const nlohmann::ordered_json &document) {
    GltfCounts counts;
    counts.meshes = array_size(document, "meshes");
    counts.materials = array_size(document, "materials");
    counts.textures = array_size(document, "images");
    const std::uint64_t accessors = array_size(document, "accessors");
    std::set<std::uint64_t> positions;
    // With no meshes array there is nothing to walk, and document["meshes"] below is only reached
    // when that array is there.
    if (counts.meshes == 0) return counts;
    for (const auto &mesh : document["meshes"]) {
        const auto primitives = mesh.find("primitives");
        if (primitives == mesh.end() || !primitives->is_array()) return make_error("written model has a mesh without primitives");
        for (const auto &primitive : *primitives) {
            const auto attributes = primitive.find("attributes");
            // Checking the index against the accessor count here keeps
            // document["accessors"][position] below in range.
            if (attributes == primitive.end() || !attributes->is_object() || !attributes->contains("POSITION") ||
                !(*attributes)["POSITION"].is_number_unsigned() || (*attributes)["POSITION"].get<std::uint64_t>() >= accessors)
                return make_error("written model has a primitive without positions");
            if (const auto indices = primitive.find("indices");
                indices != primitive.end() && (!indices->is_number_unsigned() || indices->get<std::uint64_t>() >= accessors))
                return make_error("written model has a primitive whose indices are missing");
            const auto position = (*attributes)["POSITION"].get<std::uint64_t>();
            // A POSITION accessor shared by several primitives adds its vertices once: with two
            // primitives on accessor 3 of count 8, vertices grows by 8, not 16.
            if (positions.insert(position).second) {
                const auto &count = document["accessors"][position]["count"];
                // A count that is not an unsigned number adds nothing.
                if (count.is_number_unsigned()) counts.vertices += count.get<std::uint64_t>();
            }
            counts.faces += declared_faces(document, primitive);
        }
    }
    return counts;
}

void add_model_counts(ConversionReport &report, const GltfCounts &counts) {
    report.counts["meshes"] = counts.meshes;
    report.counts["vertices"] = counts.vertices;
    report.counts["faces"] = counts.faces;
    report.counts["materials"] = counts.materials;
    report.counts["textures"] = counts.textures;
}

}  // namespace vaxo::engine
