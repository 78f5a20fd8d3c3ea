#include "engine/terrain/terrain_convert.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "engine/common/files.h"
#include "engine/terrain/adaptive_tin.h"
#include "engine/terrain/dem_source.h"
#include "engine/terrain/heightmap_tile.h"
#include "engine/terrain/quantized_mesh.h"
#include "engine/terrain/tile_pyramid.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

struct TerrainOptions {
    bool adaptive = false;  // vcg: quantized-mesh triangulations; ctb: heightmap grids
    int min_zoom = 0, max_zoom = 0, grid = 65;
    bool gzip = true;
    std::size_t max_triangles = 10000;
    double max_error = 1;  // metres, at max_zoom; twice that each level above
};

Status write_tile(const fs::path &path, const std::string &bytes, bool gzip, int level) {
    if (!gzip) return write_text_file(path, bytes);
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return make_error("cannot start gzip compression");
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return make_error("gzip compression failed");
    return write_text_file(path, out);
}

constexpr int kMeshCompression = 6;

int next_tin_grid(int grid) {
    int n = 3;
    while (n < grid) n = (n - 1) * 2 + 1;
    return n;
}

std::string metres(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f m", value);
    return text;
}

Result<TerrainOptions> read_options(ConversionJob &job) {
    const Params &params = job.params;
    TerrainOptions options;
    const auto algorithm = TRY(params.optional_string("terrain_algorithm")).value_or("ctb");
    if (algorithm != "ctb" && algorithm != "vcg")
        return make_error("terrain_algorithm " + algorithm + " is not available in this engine; use ctb or vcg");
    options.adaptive = algorithm == "vcg";
    options.min_zoom = static_cast<int>(TRY(params.int_or("min_zoom", 0, 0, 18)));
    const auto max_zoom = TRY(params.optional_int("max_zoom", 0, kMaxTerrainZoom));
    options.grid = static_cast<int>(TRY(params.int_or("heightmap_grid", 65, 2, 1025)));
    options.gzip = TRY(params.bool_or("gzip", true));
    options.max_triangles = static_cast<std::size_t>(TRY(params.int_or("max_triangles_per_tile", 10000, 2, 2147483647)));
    options.max_error = TRY(params.optional_float("max_error_meters", 0, 1e9)).value_or(1.0);
    options.max_zoom = max_zoom ? static_cast<int>(*max_zoom) : -1;
    if (max_zoom && options.min_zoom > options.max_zoom)
        return make_error("parameter min_zoom (" + std::to_string(options.min_zoom) + ") is above max_zoom (" +
                          std::to_string(options.max_zoom) + ")");
    if (options.adaptive && !AdaptiveTin::fits(options.grid)) {
        const int fitted = next_tin_grid(options.grid);
        job.report.warnings.push_back("heightmap_grid " + std::to_string(options.grid) + " taken as " + std::to_string(fitted) +
                                      ": the triangulation samples 2^k + 1 points a side");
        options.grid = fitted;
    }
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
    std::unique_ptr<DemSource> dem = TRY(DemSource::open(request.input_path));
    const GeoBounds &bounds = dem->bounds();
    const int fitting = level_for(dem->resolution_degrees(), options.grid);
    if (options.max_zoom < 0) {
        options.max_zoom = std::max(options.min_zoom, fitting);
    } else if (options.max_zoom < fitting) {
        job.report.warnings.push_back("max_zoom " + std::to_string(options.max_zoom) +
                                      " samples the DEM more coarsely than its resolution; level " +
                                      std::to_string(fitting) + " would hold all of it");
    }

    const fs::path out = job.staging.dir() / "terrain";
    std::error_code ec;
    fs::create_directory(out, ec);
    if (ec) return make_error("cannot create " + out.filename().string() + ": " + ec.message());

    std::uint64_t total = 0, done = 0, tiles = 0, triangles = 0, raised = 0;
    double worst_error = 0;
    for (int z = options.min_zoom; z <= options.max_zoom; ++z) total += tile_range(bounds, z).count();
    ProgressSpan writing(job.progress, 10, 95, "writing terrain tiles");
    const int n = options.grid;
    std::vector<double> heights;
    std::vector<std::uint64_t> on_dem(static_cast<std::size_t>(options.max_zoom) + 1, 0);
    HeightmapRange range;
    std::optional<AdaptiveTin> tin;
    if (options.adaptive) tin.emplace(n);
    // Zig-zag coded meshes gain little from deflate's slowest search, and take it longest.
    const int compression = options.adaptive ? kMeshCompression : Z_BEST_COMPRESSION;
    auto available = nlohmann::ordered_json::array();
    for (int z = 0; z <= options.max_zoom; ++z) {
        const TileRange r = tile_range(bounds, z);
        if (z < options.min_zoom) {
            available.push_back(nlohmann::ordered_json::array());
            continue;
        }
        available.push_back(r.available());
        const TileRange children = z < options.max_zoom ? tile_range(bounds, z + 1) : TileRange{};
        const double size = tile_size_degrees(z);
        const double level_error = options.max_error * std::ldexp(1.0, options.max_zoom - z);
        std::set<int> columns;
        // Row by row: a DEM's pixels are stored by rows, and GDAL's cache keeps what the tiles beside
        // each other share.
        for (int y = r.start_y; y <= r.end_y; ++y) {
            for (int unwrapped = r.start_x; unwrapped <= r.end_x; ++unwrapped) {
                const int x = r.wrapped(unwrapped);
                const fs::path column = out / std::to_string(z) / std::to_string(x);
                if (columns.insert(x).second) {
                    fs::create_directories(column, ec);
                    if (ec) return make_error("cannot create terrain folder " + std::to_string(z) + "/" + std::to_string(x) + ": " + ec.message());
                }
                const double west = -180 + x * size, south = -90 + y * size;
                TRY(dem->sample(west, south, size, n, heights));
                for (double h : heights)
                    if (!std::isnan(h)) ++on_dem[static_cast<std::size_t>(z)];
                std::string bytes;
                if (options.adaptive) {
                    for (double &h : heights)
                        if (std::isnan(h)) h = 0;  // as heightmap tiles have it: no DEM, 0 m
                    tin->measure(heights);
                    const TinMesh mesh = tin->mesh(level_error, options.max_triangles);
                    if (mesh.max_error > level_error) {
                        ++raised;
                        worst_error = std::max(worst_error, mesh.max_error);
                    }
                    triangles += mesh.triangles.size() / 3;
                    bytes = quantized_mesh_tile(mesh, heights, n, west, south, size);
                } else {
                    // Child mask: southwest 1, southeast 2, northwest 4, northeast 8.
                    std::uint8_t mask = 0;
                    if (children.contains(2 * x, 2 * y)) mask |= 1;
                    if (children.contains(2 * x + 1, 2 * y)) mask |= 2;
                    if (children.contains(2 * x, 2 * y + 1)) mask |= 4;
                    if (children.contains(2 * x + 1, 2 * y + 1)) mask |= 8;
                    bytes = heightmap_tile(heights, n, mask, range);
                }
                TRY(write_tile(column / (std::to_string(y) + ".terrain"), bytes, options.gzip, compression));
                ++tiles;
                writing(static_cast<double>(++done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
            }
        }
    }

    // Tiles whose samples all miss the DEM hold nothing but zeros: never a result at the top level,
    // and told for the levels above it.
    if (on_dem[static_cast<std::size_t>(options.max_zoom)] == 0)
        return make_error("max_zoom " + std::to_string(options.max_zoom) + " is too coarse for the DEM: not one sample " +
                          "falls on it; use max_zoom " + std::to_string(fitting) + " or leave it unset");
    int flat = 0;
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
        if (range.beyond * 2 > range.samples)
            return make_error(what + "; terrain_algorithm vcg writes any height");
        job.report.warnings.push_back(what + "; they were written as the nearest height the tiles hold");
    }
    if (raised > 0)
        job.report.warnings.push_back(counted(raised, "tile", "tiles") + " needed more than max_triangles_per_tile (" +
                                      std::to_string(options.max_triangles) + ") triangles to keep to their error; " +
                                      "their error was raised, to " + metres(worst_error) + " at most");

    nlohmann::ordered_json layer;
    layer["tilejson"] = "2.1.0";
    layer["name"] = fs::path(request.input_path).stem().string();
    layer["version"] = "1.0.0";
    layer["format"] = options.adaptive ? "quantized-mesh-1.0" : "heightmap-1.0";
    layer["scheme"] = "tms";
    layer["tiles"] = {"{z}/{x}/{y}.terrain?v={version}"};
    layer["projection"] = "EPSG:4326";
    // West beyond east where the DEM crosses the antimeridian.
    layer["bounds"] = {bounds.west, bounds.south, bounds.east > 180 ? bounds.east - 360 : bounds.east, bounds.north};
    layer["minzoom"] = options.min_zoom;
    layer["maxzoom"] = options.max_zoom;
    layer["available"] = available;
    TRY(write_text_file(out / "layer.json", layer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));

    job.staging.add(out, request.output_path);
    job.report.counts["tiles"] = tiles;
    job.report.counts["levels"] = options.max_zoom - options.min_zoom + 1;
    job.report.counts["grid"] = options.grid;
    if (options.adaptive) job.report.counts["triangles"] = triangles;
    return {};
}

}  // namespace vaxo::engine
