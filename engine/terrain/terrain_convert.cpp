#include "engine/terrain/terrain_convert.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cpl_conv.h>
#include <gdal.h>
#include <gdalwarper.h>
#include <ogr_srs_api.h>

#include "engine/common/files.h"
#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

struct TerrainOptions {
    int min_zoom = 0, max_zoom = 0, grid = 65;
    bool gzip = true;
};

struct GeoBounds {
    double west, south, east, north;
};

// The DEM warped to longitude/latitude, read whole (elevations as floats, NaN where nodata).
struct Dem {
    int width = 0, height = 0;
    double gt[6] = {0, 1, 0, 0, 0, -1};
    std::vector<float> values;
    GeoBounds bounds{};

    // Bilinear sample at (lon, lat); NaN outside the raster or next to nodata.
    double sample(double lon, double lat) const {
        const double px = (lon - gt[0]) / gt[1] - 0.5, py = (lat - gt[3]) / gt[5] - 0.5;
        if (px < -0.5 || py < -0.5 || px > width - 0.5 || py > height - 0.5) return std::nan("");
        const int x0 = std::clamp(static_cast<int>(std::floor(px)), 0, width - 1);
        const int y0 = std::clamp(static_cast<int>(std::floor(py)), 0, height - 1);
        const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
        const double fx = std::clamp(px - x0, 0.0, 1.0), fy = std::clamp(py - y0, 0.0, 1.0);
        auto at = [&](int x, int y) { return static_cast<double>(values[static_cast<std::size_t>(y) * width + x]); };
        return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    }
};

Result<Dem> read_dem(const std::string &path) {
    GdalErrorScope errors;
    GDALDatasetH src = open_geotiff(path);
    if (!src) return make_error(errors.describe("cannot read geotiff input " + fs::path(path).filename().string()));
    struct Closer {
        GDALDatasetH ds;
        ~Closer() { if (ds) GDALClose(ds); }
    } src_closer{src};
    if (GDALGetRasterCount(src) < 1) return make_error("geotiff has no raster band: " + fs::path(path).filename().string());
    if (!GDALGetSpatialRef(src)) return make_error("geotiff has no coordinate reference system: " + fs::path(path).filename().string());

    OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(wgs84, 4326);
    OSRSetAxisMappingStrategy(wgs84, OAMS_TRADITIONAL_GIS_ORDER);
    char *wkt = nullptr;
    OSRExportToWkt(wgs84, &wkt);
    GDALDatasetH warped = GDALAutoCreateWarpedVRT(src, nullptr, wkt, GRA_Bilinear, 0.125, nullptr);
    CPLFree(wkt);
    OSRDestroySpatialReference(wgs84);
    if (!warped) return make_error(errors.describe("cannot project the geotiff to longitude and latitude"));
    Closer warped_closer{warped};

    Dem dem;
    dem.width = GDALGetRasterXSize(warped);
    dem.height = GDALGetRasterYSize(warped);
    if (static_cast<double>(dem.width) * dem.height > 400e6) return make_error("geotiff is too large to tile in memory");
    GDALGetGeoTransform(warped, dem.gt);
    dem.values.resize(static_cast<std::size_t>(dem.width) * dem.height);
    GDALRasterBandH band = GDALGetRasterBand(warped, 1);
    if (GDALRasterIO(band, GF_Read, 0, 0, dem.width, dem.height, dem.values.data(), dem.width, dem.height,
                     GDT_Float32, 0, 0) != CE_None)
        return make_error(errors.describe("cannot read geotiff elevations"));
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(src, 1), &has_nodata);
    if (has_nodata)
        for (float &v : dem.values)
            if (v == static_cast<float>(nodata)) v = std::nanf("");
    dem.bounds = {dem.gt[0], dem.gt[3] + dem.gt[5] * dem.height, dem.gt[0] + dem.gt[1] * dem.width, dem.gt[3]};
    return dem;
}

double tile_size_degrees(int zoom) { return 180.0 / std::ldexp(1.0, zoom); }

constexpr int kMaxZoom = 18;

// The first level whose samples lie no further apart than the DEM's pixels: the level that holds
// all the DEM has to give.
int level_for(const Dem &dem, int grid) {
    const double pixel = std::min(std::fabs(dem.gt[1]), std::fabs(dem.gt[5]));
    for (int z = 0; z < kMaxZoom; ++z)
        if (tile_size_degrees(z) / (grid - 1) <= pixel) return z;
    return kMaxZoom;
}

struct TileRange {
    int start_x, start_y, end_x, end_y;
    bool contains(int x, int y) const { return x >= start_x && x <= end_x && y >= start_y && y <= end_y; }
};

TileRange tile_range(const GeoBounds &b, int zoom) {
    const double size = tile_size_degrees(zoom);
    const int max_x = (2 << zoom) - 1, max_y = (1 << zoom) - 1;
    auto index = [&](double value, double origin, int max) {
        return std::clamp(static_cast<int>(std::floor((value - origin) / size)), 0, max);
    };
    // A bound that falls exactly on a tile edge does not reach into the next tile.
    const double eps = size * 1e-9;
    return {index(b.west, -180, max_x), index(b.south, -90, max_y), index(b.east - eps, -180, max_x),
            index(b.north - eps, -90, max_y)};
}

Status write_tile(const fs::path &path, const std::string &bytes, bool gzip) {
    if (!gzip) return write_text_file(path, bytes);
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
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

}  // namespace

GDALDatasetH open_geotiff(const std::string &path) {
    ensure_gdal_registered();
    // GeoTIFF only: other raster drivers (VRT above all) read further files or addresses that the
    // input names.
    const char *const drivers[] = {"GTiff", nullptr};
    return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
}

Status convert_terrain(ConversionJob &job) {
    const EngineRequest &request = job.request;
    const Params &params = job.params;
    const auto algorithm = TRY(params.optional_string("terrain_algorithm")).value_or("ctb");
    if (algorithm != "ctb")
        return make_error("terrain_algorithm " + algorithm + " is not available in this engine; use ctb");
    TerrainOptions options;
    options.min_zoom = static_cast<int>(TRY(params.int_or("min_zoom", 0, 0, 18)));
    const auto max_zoom = TRY(params.optional_int("max_zoom", 0, kMaxZoom));
    options.grid = static_cast<int>(TRY(params.int_or("heightmap_grid", 65, 2, 1025)));
    options.gzip = TRY(params.bool_or("gzip", true));
    (void)TRY(params.int_or("max_triangles_per_tile", 10000, 2, 2147483647));
    (void)TRY(params.optional_float("max_error_meters", 0, 1e9));
    options.max_zoom = max_zoom ? static_cast<int>(*max_zoom) : options.min_zoom;
    if (max_zoom && options.min_zoom > options.max_zoom)
        return make_error("parameter min_zoom (" + std::to_string(options.min_zoom) + ") is above max_zoom (" +
                          std::to_string(options.max_zoom) + ")");
    if (options.grid != 65)
        job.report.warnings.push_back("heightmap tiles of " + std::to_string(options.grid) +
                                      " samples a side; Cesium's heightmap-1.0 reader expects 65");

    job.progress.report(2, "reading geotiff");
    const Dem dem = TRY(read_dem(request.input_path));
    const int fitting = level_for(dem, options.grid);
    if (!max_zoom) {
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

    std::uint64_t total = 0, done = 0, tiles = 0;
    for (int z = options.min_zoom; z <= options.max_zoom; ++z) {
        const TileRange r = tile_range(dem.bounds, z);
        total += static_cast<std::uint64_t>(r.end_x - r.start_x + 1) * (r.end_y - r.start_y + 1);
    }
    ProgressSpan writing(job.progress, 10, 95, "writing terrain tiles");
    const int n = options.grid;
    std::string bytes;
    std::vector<std::uint64_t> on_dem(static_cast<std::size_t>(options.max_zoom) + 1, 0);
    auto available = nlohmann::ordered_json::array();
    for (int z = 0; z <= options.max_zoom; ++z) {
        const TileRange r = tile_range(dem.bounds, z);
        if (z < options.min_zoom) {
            available.push_back(nlohmann::ordered_json::array());
            continue;
        }
        available.push_back({{{"startX", r.start_x}, {"startY", r.start_y}, {"endX", r.end_x}, {"endY", r.end_y}}});
        const TileRange children = z < options.max_zoom ? tile_range(dem.bounds, z + 1) : TileRange{0, 0, -1, -1};
        const double size = tile_size_degrees(z);
        for (int x = r.start_x; x <= r.end_x; ++x) {
            const fs::path column = out / std::to_string(z) / std::to_string(x);
            fs::create_directories(column, ec);
            if (ec) return make_error("cannot create " + column.string() + ": " + ec.message());
            for (int y = r.start_y; y <= r.end_y; ++y) {
                const double west = -180 + x * size, south = -90 + y * size;
                bytes.assign(static_cast<std::size_t>(n) * n * 2 + 2, '\0');
                // Rows from north to south, each from west to east, edges included.
                for (int row = 0; row < n; ++row) {
                    const double lat = south + size * (n - 1 - row) / (n - 1);
                    for (int col = 0; col < n; ++col) {
                        const double lon = west + size * col / (n - 1);
                        double h = dem.sample(lon, lat);
                        if (std::isnan(h)) h = 0;
                        else ++on_dem[static_cast<std::size_t>(z)];
                        const auto encoded = static_cast<std::uint16_t>(std::clamp(std::lround((h + 1000.0) * 5.0), 0L, 65535L));
                        const std::size_t at = (static_cast<std::size_t>(row) * n + col) * 2;
                        bytes[at] = static_cast<char>(encoded & 0xFF);
                        bytes[at + 1] = static_cast<char>(encoded >> 8);
                    }
                }
                // Child mask: southwest 1, southeast 2, northwest 4, northeast 8.
                std::uint8_t mask = 0;
                if (children.contains(2 * x, 2 * y)) mask |= 1;
                if (children.contains(2 * x + 1, 2 * y)) mask |= 2;
                if (children.contains(2 * x, 2 * y + 1)) mask |= 4;
                if (children.contains(2 * x + 1, 2 * y + 1)) mask |= 8;
                bytes[bytes.size() - 2] = static_cast<char>(mask);
                bytes[bytes.size() - 1] = 0;  // water mask: all land
                TRY(write_tile(column / (std::to_string(y) + ".terrain"), bytes, options.gzip));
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

    nlohmann::ordered_json layer;
    layer["tilejson"] = "2.1.0";
    layer["name"] = fs::path(request.input_path).stem().string();
    layer["version"] = "1.0.0";
    layer["format"] = "heightmap-1.0";
    layer["scheme"] = "tms";
    layer["tiles"] = {"{z}/{x}/{y}.terrain?v={version}"};
    layer["projection"] = "EPSG:4326";
    layer["bounds"] = {dem.bounds.west, dem.bounds.south, dem.bounds.east, dem.bounds.north};
    layer["minzoom"] = options.min_zoom;
    layer["maxzoom"] = options.max_zoom;
    layer["available"] = available;
    TRY(write_text_file(out / "layer.json", layer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));

    job.staging.add(out, request.output_path);
    job.report.counts["tiles"] = tiles;
    job.report.counts["levels"] = options.max_zoom - options.min_zoom + 1;
    job.report.counts["grid"] = options.grid;
    return {};
}

}  // namespace vaxo::engine
