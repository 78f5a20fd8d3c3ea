/*
 * Checks and repairs the JSON of a model as written so that glTF accepts it. Images must be PNG or
 * JPEG, material factors are clamped into their allowed ranges, and clear-coat normal maps with no
 * base normal map, as well as animations without channels, are removed. Each kind of change adds
 * one counted warning. An image of any other type fails the whole call; otherwise the result tells
 * whether anything was altered. One Clamp carries a running count across all materials.
 */
#include "engine/model/document_for_gltf.h"

#include <algorithm>
#include <limits>

#include "engine/common/report.h"

namespace vaxo::engine {

namespace {

using Json = nlohmann::ordered_json;
// This upper bound is for values that have only a floor: std::clamp against infinity leaves any
// finite value at or above the floor as it is.
constexpr double kNoBound = std::numeric_limits<double>::infinity();

// Counts every value it moves and every member removed through it, so that a single warning can
// sum the changes over all materials.
class Clamp {
public:
    // A number member kept within [low, high].
    void number(Json &parent, const char *key, double low, double high) {
        const auto it = parent.find(key);
        // A missing or non-numeric member is left alone and not counted.
        if (it == parent.end() || !it->is_number()) return;
        const double value = it->get<double>();
        const double fitted = std::clamp(value, low, high);
        // For example, 1.3 with range [0, 1] becomes 1 and counts one change. A value already in
        // range is not rewritten, so an integer stays an integer.
        if (fitted != value) {
            *it = fitted;
            ++m_changed;
        }
    }
    // Every number of an array member kept within [low, high].
    void numbers(Json &parent, const char *key, double low, double high) {
        const auto it = parent.find(key);
        if (it == parent.end() || !it->is_array()) return;
        for (auto &item : *it) {
            // Items that are not numbers are skipped, not removed.
            if (!item.is_number()) continue;
            const double value = item.get<double>();
            const double fitted = std::clamp(value, low, high);
            if (fitted != value) {
                item = fitted;
                ++m_changed;
            }
        }
    }
    void count_removed() { ++m_changed; }
    std::size_t changed() const { return m_changed; }

private:
    std::size_t m_changed = 0;
};

Json *member(Json &parent, const char *key) {
    const auto it = parent.find(key);
    // Answers the member only when it is an object, so a member of any other type is treated as
    // absent.
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

void clamp_material(Json &material, Clamp &clamp) {
    // Colour and strength factors are kept within [0, 1], while alphaCutoff and thicknessFactor
    // only lose negative values.
    clamp.numbers(material, "emissiveFactor", 0, 1);
    clamp.number(material, "alphaCutoff", 0, kNoBound);
    if (Json *pbr = member(material, "pbrMetallicRoughness")) {
        clamp.numbers(*pbr, "baseColorFactor", 0, 1);
        clamp.number(*pbr, "metallicFactor", 0, 1);
        clamp.number(*pbr, "roughnessFactor", 0, 1);
    }
    if (Json *occlusion = member(material, "occlusionTexture")) clamp.number(*occlusion, "strength", 0, 1);
    Json *extensions = member(material, "extensions");
    if (!extensions) return;
    if (Json *sg = member(*extensions, "KHR_materials_pbrSpecularGlossiness")) {
        clamp.numbers(*sg, "diffuseFactor", 0, 1);
        clamp.numbers(*sg, "specularFactor", 0, 1);
        clamp.number(*sg, "glossinessFactor", 0, 1);
    }
    if (Json *coat = member(*extensions, "KHR_materials_clearcoat")) {
        clamp.number(*coat, "clearcoatFactor", 0, 1);
        clamp.number(*coat, "clearcoatRoughnessFactor", 0, 1);
    }
    if (Json *sheen = member(*extensions, "KHR_materials_sheen")) {
        clamp.numbers(*sheen, "sheenColorFactor", 0, 1);
        clamp.number(*sheen, "sheenRoughnessFactor", 0, 1);
    }
    if (Json *transmission = member(*extensions, "KHR_materials_transmission"))
        clamp.number(*transmission, "transmissionFactor", 0, 1);
    if (Json *volume = member(*extensions, "KHR_materials_volume")) {
        clamp.number(*volume, "thicknessFactor", 0, kNoBound);
        clamp.numbers(*volume, "attenuationColor", 0, 1);
        // The distance must be above zero; without it light is not attenuated at all.
        const auto distance = volume->find("attenuationDistance");
        // The member is erased when it is zero, negative or not a number at all, such as "far".
        // The erasure is counted with the clamped values and so reported in the same warning.
        if (distance != volume->end() && (!distance->is_number() || distance->get<double>() <= 0)) {
            volume->erase(distance);
            clamp.count_removed();
        }
    }
}

}  // namespace

Result<bool> fit_document_to_gltf(Json &document, std::vector<std::string> &warnings) {
    bool changed = false;
    // This check runs before any material is touched, so on error the document is returned exactly
    // as given. An image without a mimeType passes.
    if (auto images = document.find("images"); images != document.end() && images->is_array()) {
        for (std::size_t i = 0; i < images->size(); ++i) {
            const std::string mime = (*images)[i].value("mimeType", "");
            if (!mime.empty() && mime != "image/png" && mime != "image/jpeg")
                return make_error("the model as written holds image " + std::to_string(i) + " as " + mime +
                                  ", which glTF does not allow");
        }
    }
    if (auto materials = document.find("materials"); materials != document.end() && materials->is_array()) {
        Clamp clamp;
        std::size_t coat_normals = 0;
        for (auto &material : *materials) {
            // Materials that are not objects are skipped.
            if (!material.is_object()) continue;
            clamp_material(material, clamp);
            // A clear-coat normal map needs tangents; without a normal map of its own to derive
            // them from, the material asks for what no primitive written here has.
            Json *extensions = member(material, "extensions");
            Json *coat = extensions ? member(*extensions, "KHR_materials_clearcoat") : nullptr;
            // Only the clear-coat entry is erased; the rest of the clear-coat extension, with its
            // factors, stays.
            if (coat && coat->contains("clearcoatNormalTexture") && !material.contains("normalTexture")) {
                coat->erase("clearcoatNormalTexture");
                ++coat_normals;
            }
        }
        if (clamp.changed() > 0)
            warnings.push_back(counted(clamp.changed(), "material value", "material values") +
                               " outside the range glTF allows set to the nearest value it allows");
        if (coat_normals > 0)
            warnings.push_back(counted(coat_normals, "clear-coat normal map", "clear-coat normal maps") +
                               " without a normal map beside it left out (they need tangents, which are not written)");
        // Either kind of material change marks the document as altered.
        changed = changed || clamp.changed() > 0 || coat_normals > 0;
    }
    if (auto animations = document.find("animations"); animations != document.end() && animations->is_array()) {
        // In place: the document stays whole when every animation is kept.
        const auto left_out = std::erase_if(animations->get_ref<Json::array_t &>(), [](const Json &animation) {
            const auto channels = animation.find("channels");
            return channels == animation.end() || !channels->is_array() || channels->empty();
        });
        if (left_out > 0) {
            warnings.push_back(counted(left_out, "animation", "animations") + " without channels left out");
            // An array left empty is erased as a whole: if both animations of a model lack
            // channels, no "animations" member remains.
            if (animations->empty()) document.erase("animations");
            changed = true;
        }
    }
    // False means the document is exactly as it was given.
    return changed;
}

}  // namespace vaxo::engine
