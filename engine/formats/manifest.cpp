/*
 * Turns the direction table into the JSON manifest. It lists the distinct input and output formats
 * in the order first met, and one entry per direction with its validation, wrapped with the
 * engine's id and version.
 */
#include "engine/formats/manifest.h"

#include <set>
#include <string>

#include "engine/formats/directions.h"

namespace vaxo::engine {

nlohmann::ordered_json engine_manifest() {
    std::vector<std::string> inputs, outputs;
    std::set<std::string_view> seen_in, seen_out;
    auto directions_json = nlohmann::ordered_json::array();
    for (const auto &d : directions()) {
        // The sets only drop repeats while the vectors keep table order, so inputs begin obj, fbx,
        // gltf, glb and outputs begin glb, gltf, 3dtiles.
        if (seen_in.insert(d.source).second) inputs.emplace_back(d.source);
        if (seen_out.insert(d.target).second) outputs.emplace_back(d.target);
        nlohmann::ordered_json entry;
        // Ids read like "obj-to-glb.v1". ordered_json keeps each entry's keys in the order they
        // are set here.
        entry["id"] = std::string(d.source) + "-to-" + std::string(d.target) + ".v1";
        entry["source"] = d.source;
        entry["target"] = d.target;
        entry["status"] = "validated";
        entry["via"] = nlohmann::ordered_json::array();
        entry["validation"] = d.validation;
        directions_json.push_back(std::move(entry));
    }
    nlohmann::ordered_json manifest;
    manifest["engine_id"] = "vaxo-cli";
    manifest["version"] = VAXO_ENGINE_VERSION;
    manifest["available"] = true;
    manifest["formats"] = {{"inputs", inputs}, {"outputs", outputs}};
    manifest["metadata"] = {{"capability_directions", directions_json}};
    return manifest;
}

}  // namespace vaxo::engine
