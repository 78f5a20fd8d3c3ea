/*
 * Drives a terrain conversion. It checks the parameters, opens the DEM, and takes max zoom from
 * the DEM's resolution when none is given. It then writes the tiles in parallel and turns the
 * tally into errors or warnings. Last it writes a layer.json describing the tile set and hands the
 * folder and counts to staging and the report.
 */
#include "engine/terrain/terrain_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/common/files.h"
#include "engine/common/parallel.h"
#include "engine/terrain/adaptive_tin.h"
#include "engine/terrain/dem_source.h"
#include "engine/terrain/terrain_tiles.h"
#include "engine/terrain/tile_pyramid.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

// The smallest 2^k + 1 of at least 3 that is not below the grid: 3, 5, 9, 17, 33, 65, and so on. A
// grid of 60 gives 65.
int next_tin_grid(int grid) {
    int n = 3;
    while (n < grid) n = (n - 1) * 2 + 1;
    return n;
}

// Prints the value with one decimal and a metre unit, for the messages.
std::string metres(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f m", value);
    return text;
}

Result<TerrainOptions> read_options(ConversionJob &job) {
    const Params &params = job.params;
    TerrainOptions options;
    // ctb writes heightmap tiles and vcg writes quantized-mesh tiles from an adaptive
    // triangulation. Any other name is an error.
    const auto algorithm = TRY(params.optional_string("terrain_algorithm")).value_or("ctb");
    if (algorithm != "ctb" && algorithm != "vcg")
        return make_error("terrain_algorithm " + algorithm + " is not available in this engine; use ctb or vcg");
    options.adaptive = algorithm == "vcg";
    options.min_zoom = static_cast<int>(TRY(params.int_or("min_zoom", 0, 0, 18)));
    const auto max_zoom = TRY(params.optional_int("max_zoom", 0, kMaxTerrainZoom));
    options.grid = static_cast<int>(TRY(params.int_or("heightmap_grid", 65, 2, 1025)));
    options.gzip = TRY(params.bool_or("gzip", true));
    options.max_triangles = static_cast<std::size_t>(TRY(params.int_or("max_triangles_per_tile", 10000, 2, 2147483647)));
    // The error tolerance is 1 m unless it is given.
    options.max_error = TRY(params.optional_float("max_error_meters", 0, 1e9)).value_or(1.0);
    // A value of -1 marks max zoom as unset; convert_terrain fills it in from the DEM.
    options.max_zoom = max_zoom ? static_cast<int>(*max_zoom) : -1;
    if (max_zoom && options.min_zoom > options.max_zoom)
        return make_error("parameter min_zoom (" + std::to_string(options.min_zoom) + ") is above max_zoom (" +
                          std::to_string(options.max_zoom) + ")");
    // A grid the triangulation cannot use is raised to the next size it can, with a warning.
    if (options.adaptive && !AdaptiveTin::fits(options.grid)) {
        const int fitted = next_tin_grid(options.grid);
        job.report.warnings.push_back("heightmap_grid " + std::to_string(options.grid) + " taken as " + std::to_string(fitted) +
                                      ": the triangulation samples 2^k + 1 points a side");
        options.grid = fitted;
    }
    // The warning applies only to heightmap output, where another grid size is written as given.
    if (!options.adaptive && options.grid != 65)
        job.report.warnings.push_back("heightmap tiles of " + std::to_string(options.grid) +
                                      " samples a side; Cesium's heightmap-1.0 reader expects 65");
    return options;
}

}  // namespace

Status convert_terrain(ConversionJob &job) {
    const EngineRequest &request = job.request;
    TerrainOptions options = TRY(read_options(job));

    job.progress.report(2, "reading geotiff");
    // Every processor this run may use, for reading the DEM and for making the tiles.
    const unsigned workers = worker_count();
    std::unique_ptr<DemSource> dem = TRY(DemSource::open(request.input_path, workers));
    const GeoBounds &bounds = dem->bounds();
    // This is the level at which a grid of this size matches the DEM's resolution.
    const int fitting = level_for(dem->resolution_degrees(), options.grid);
    const bool max_zoom_given = options.max_zoom >= 0;
    if (!max_zoom_given) {
        // The level is never below min_zoom.
        options.max_zoom = std::max(options.min_zoom, fitting);
    } else if (options.max_zoom < fitting) {
        // A coarser max zoom that is given is kept and only warned about.
        job.report.warnings.push_back("max_zoom " + std::to_string(options.max_zoom) +
                                      " samples the DEM more coarsely than its resolution; level " +
                                      std::to_string(fitting) + " would hold all of it");
    }

    const fs::path out = job.staging.dir() / "terrain";
    std::error_code ec;
    // An existing directory is not an error here.
    fs::create_directory(out, ec);
    if (ec) return make_error("cannot create " + out.filename().string() + ": " + ec.message());

    // Tile writing reports its progress between 10 and 95.
    ProgressSpan writing(job.progress, 10, 95, "writing terrain tiles");
    const TileTally tally = TRY(write_terrain_tiles(*dem, options, out, workers, writing));
    const std::vector<std::uint64_t> &on_dem = tally.on_dem;
    const HeightmapRange &range = tally.range;
    auto available = nlohmann::ordered_json::array();
    for (int z = 0; z <= options.max_zoom; ++z)
        available.push_back(z < options.min_zoom ? nlohmann::ordered_json::array() : tile_range(bounds, z).available());

    // Tiles whose samples all miss the DEM hold nothing but zeros: never a result at the top level,
    // and told for the levels above it.
    if (on_dem[static_cast<std::size_t>(options.max_zoom)] == 0) {
        // The message suggests a level only when the user chose max zoom.
        if (!max_zoom_given)
            return make_error("not one sample of level " + std::to_string(options.max_zoom) + " falls on a height of the DEM");
        return make_error("max_zoom " + std::to_string(options.max_zoom) + " is too coarse for the DEM: not one sample " +
                          "falls on it; use max_zoom " + std::to_string(fitting) + " or leave it unset");
    }
    int flat = 0;
    // Only the levels below the top are counted here, since an empty top level has already been an
    // error.
    for (int z = options.min_zoom; z < options.max_zoom; ++z)
        if (on_dem[static_cast<std::size_t>(z)] == 0) ++flat;
    if (flat > 0)
        job.report.warnings.push_back(counted(static_cast<std::uint64_t>(flat), "level", "levels") +
                                      " below max_zoom " + (flat == 1 ? "is" : "are") +
                                      " too coarse for a sample to fall on the DEM; their tiles are flat at 0 m");
    // Heightmap tiles hold -1000 to 12107 m: a DEM mostly beyond (an ocean floor, say) would come
    // out flat, a few heights beyond are clamped and told.
    if (range.beyond > 0) {
        const std::string what = std::to_string(range.beyond) + " of " + counted(range.samples, "height", "heights") +
                                 " (from " + metres(range.lowest) + " to " + metres(range.highest) +
                                 ") lie beyond the -1000 to 12107 m that heightmap tiles hold";
        // More than half beyond is an error; for example, 51 of 100 is an error and 50 of 100 is a
        // warning.
        if (range.beyond * 2 > range.samples)
            return make_error(what + "; terrain_algorithm vcg writes any height");
        job.report.warnings.push_back(what + "; they were written as the nearest height the tiles hold");
    }
    // These are the tiles whose triangle limit won over their error tolerance.
    if (tally.raised > 0)
        job.report.warnings.push_back(counted(tally.raised, "tile", "tiles") + " needed more than max_triangles_per_tile (" +
                                      std::to_string(options.max_triangles) + ") triangles to keep to their error; " +
                                      "their error was raised, to " + metres(tally.worst_error) + " at most");

    nlohmann::ordered_json layer;
    layer["tilejson"] = "2.1.0";
    layer["name"] = fs::path(request.input_path).stem().string();
    layer["version"] = "1.0.0";
    layer["format"] = options.adaptive ? "quantized-mesh-1.0" : "heightmap-1.0";
    // With tms, tile rows count from the south.
    layer["scheme"] = "tms";
    layer["tiles"] = {"{z}/{x}/{y}.terrain?v={version}"};
    layer["projection"] = "EPSG:4326";
    // West beyond east where the DEM crosses the antimeridian.
    layer["bounds"] = {bounds.west, bounds.south, bounds.east > 180 ? bounds.east - 360 : bounds.east, bounds.north};
    layer["minzoom"] = options.min_zoom;
    layer["maxzoom"] = options.max_zoom;
    layer["available"] = available;
    // The file is indented by 2, and any invalid UTF-8, in the name say, is replaced rather than
    // failing.
    TRY(write_text_file(out / "layer.json", layer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));

    job.staging.add(out, request.output_path);
    job.report.counts["tiles"] = tally.tiles;
    // The level count includes both min zoom and max zoom.
    job.report.counts["levels"] = options.max_zoom - options.min_zoom + 1;
    job.report.counts["grid"] = options.grid;
    // Only quantized-mesh tiles have triangles to count.
    if (options.adaptive) job.report.counts["triangles"] = tally.triangles;
    return {};
}

}  // namespace vaxo::engine
