/*
 * Builds the fixed table of source and target pairs the engine performs, each with its converter
 * route and the test named as its validation, and looks pairs up in it. The table holds 39
 * entries: 12 model, 2 point-cloud, 24 vector and 1 terrain.
 */
#include "engine/formats/directions.h"

namespace vaxo::engine {

namespace {

std::vector<Direction> build_directions() {
    std::vector<Direction> list;
    // The names are string literals, so the string_views stored in each Direction stay valid for
    // the whole run.
    for (std::string_view src : {"obj", "fbx", "gltf", "glb"}) {
        // Every model these suites write passes the Khronos glTF validator.
        list.push_back({src, "glb", Route::Model, "engine_cli_tests:ModelConversion,ModelValidity (Khronos glTF validator)"});
        list.push_back({src, "gltf", Route::Model, "engine_cli_tests:ModelConversion,ModelValidity (Khronos glTF validator)"});
        list.push_back({src, "3dtiles", Route::ModelTiles, "engine_cli_tests:ModelTiles,ModelValidity (Khronos glTF validator)"});
    }
    for (std::string_view src : {"csv", "las"})
        list.push_back({src, "3dtiles", Route::PointTiles, "engine_cli_tests:PointCloudTiles"});
    for (std::string_view src : {"geojson", "shp", "kml", "kmz", "filegdb", "csv"})
        for (std::string_view dst : {"geojson", "shp", "kml", "kmz"})
            list.push_back({src, dst, Route::Vector, "engine_cli_tests:VectorConversion"});
    list.push_back({"geotiff", "cesium-terrain", Route::Terrain, "engine_cli_tests:Terrain"});
    return list;
}

}  // namespace

const std::vector<Direction> &directions() {
    // A function-local static builds the table on the first call only, so every reference and
    // Direction pointer handed out stays valid and unchanged.
    static const std::vector<Direction> list = build_directions();
    return list;
}

// This is a linear scan with exact comparison, so callers pass canonical names. Each pair occurs
// once: csv to 3dtiles finds PointTiles and csv to shp finds Vector. A pair that is not listed
// answers null.
const Direction *find_direction(std::string_view source, std::string_view target) {
    for (const auto &d : directions())
        if (d.source == source && d.target == target) return &d;
    return nullptr;
}

}  // namespace vaxo::engine
