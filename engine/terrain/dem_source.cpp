#include "engine/terrain/dem_source.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <ogr_srs_api.h>

#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace {

// A reduced copy of the whole DEM holds at most this many heights (64 MB); a window of full
// resolution pixels, read for one tile, as many.
constexpr double kMaxGridSamples = 16.0 * 1024 * 1024;
// GDAL's block cache, which keeps what was read for the tiles beside it.
constexpr GIntBig kBlockCacheBytes = 128ll << 20;
// The largest error, in pixels, of positions interpolated between transformed ones.
constexpr double kApproximation = 0.125;
// Pixel positions whose places on the globe give the DEM's footprint, per side.
constexpr int kFootprintSteps = 32;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

std::string name_of(const std::string &path) { return std::filesystem::path(path).filename().string(); }

// The extent of longitudes, taken round the globe the shorter way: a DEM across the antimeridian
// spans 179.5 to 180.5, not -179.5 to 179.5.
void longitude_extent(const std::vector<double> &lons, double &west, double &east) {
    double min_a = 1e300, max_a = -1e300, min_b = 1e300, max_b = -1e300;
    for (double lon : lons) {
        const double a = std::remainder(lon, 360.0);  // -180..180
        const double b = a < 0 ? a + 360 : a;         // 0..360
        min_a = std::min(min_a, a), max_a = std::max(max_a, a);
        min_b = std::min(min_b, b), max_b = std::max(max_b, b);
    }
    if (max_b - min_b < max_a - min_a - 1e-9) {
        west = min_b >= 180 ? min_b - 360 : min_b;
        east = west + (max_b - min_b);
    } else {
        west = min_a;
        east = max_a;
    }
}

}  // namespace

GDALDatasetH open_geotiff(const std::string &path) {
    ensure_gdal_registered();
    // GeoTIFF only: other raster drivers (VRT above all) read further files or addresses that the
    // input names.
    const char *const drivers[] = {"GTiff", nullptr};
    return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
}

double HeightGrid::sample(double px, double py) const {
    const double gx = (px - x0) / x_step, gy = (py - y0) / y_step;
    if (!(gx >= 0 && gy >= 0 && gx <= width && gy <= height)) return nan();
    const double fx = gx - 0.5, fy = gy - 0.5;
    const int x = static_cast<int>(std::floor(fx)), y = static_cast<int>(std::floor(fy));
    const double tx = fx - x, ty = fy - y;
    if (x >= 0 && y >= 0 && x + 1 < width && y + 1 < height) {
        const float *p = values.data() + static_cast<std::size_t>(y) * width + x;
        const double a = p[0], b = p[1], c = p[width], d = p[width + 1];
        // All four neighbours valid, as nearly everywhere: plain bilinear.
        if (!std::isnan(a + b + c + d)) return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
    }
    double sum = 0, weight = 0;
    for (int dy = 0; dy <= 1; ++dy) {
        for (int dx = 0; dx <= 1; ++dx) {
            const int cx = std::clamp(x + dx, 0, width - 1), cy = std::clamp(y + dy, 0, height - 1);
            const float v = values[static_cast<std::size_t>(cy) * width + cx];
            const double w = (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty);
            if (std::isnan(v) || w <= 0) continue;
            sum += v * w;
            weight += w;
        }
    }
    // Near missing values only the valid neighbours count, never a blend towards nothing.
    return weight > 0 ? sum / weight : nan();
}

Result<std::unique_ptr<DemSource>> DemSource::open(const std::string &path) {
    GdalErrorScope errors;
    std::unique_ptr<DemSource> dem(new DemSource());
    dem->m_dataset = open_geotiff(path);
    if (!dem->m_dataset) return make_error(errors.describe("cannot read geotiff input " + name_of(path)));
    if (GDALGetRasterCount(dem->m_dataset) < 1) return make_error("geotiff has no raster band: " + name_of(path));
    if (!GDALGetSpatialRef(dem->m_dataset)) return make_error("geotiff has no coordinate reference system: " + name_of(path));
    GDALSetCacheMax64(kBlockCacheBytes);
    dem->m_band = GDALGetRasterBand(dem->m_dataset, 1);
    dem->m_width = GDALGetRasterXSize(dem->m_dataset);
    dem->m_height = GDALGetRasterYSize(dem->m_dataset);
    int has = 0;
    dem->m_nodata = GDALGetRasterNoDataValue(dem->m_band, &has);
    dem->m_has_nodata = has != 0;
    // Heights stored as scaled integers (decimetres, say) come to metres through these.
    dem->m_scale = GDALGetRasterScale(dem->m_band, &has);
    if (!has || !std::isfinite(dem->m_scale) || dem->m_scale == 0) dem->m_scale = 1;
    dem->m_offset = GDALGetRasterOffset(dem->m_band, &has);
    if (!has || !std::isfinite(dem->m_offset)) dem->m_offset = 0;

    OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(wgs84, 4326);
    char *wkt = nullptr;
    OSRExportToWkt(wgs84, &wkt);
    OSRDestroySpatialReference(wgs84);
    char **options = CSLSetNameValue(nullptr, "DST_SRS", wkt);
    CPLFree(wkt);
    void *exact = GDALCreateGenImgProjTransformer2(dem->m_dataset, nullptr, options);
    CSLDestroy(options);
    if (!exact) return make_error(errors.describe("cannot place the geotiff on longitude and latitude"));
    // Along each row of samples, positions interpolated between exact ones wherever that is within
    // an eighth of a pixel, as GDAL's warper does: the exact transformation of every sample costs
    // most of the run.
    dem->m_to_pixels = GDALCreateApproxTransformer(GDALGenImgProjTransform, exact, kApproximation);
    if (!dem->m_to_pixels) {
        GDALDestroyGenImgProjTransformer(exact);
        return make_error(errors.describe("cannot place the geotiff on longitude and latitude"));
    }
    GDALApproxTransformerOwnsSubtransformer(dem->m_to_pixels, TRUE);

    // The footprint: where a grid of pixel positions over the whole raster lies on the globe.
    std::vector<double> x, y, z;
    for (int j = 0; j <= kFootprintSteps; ++j)
        for (int i = 0; i <= kFootprintSteps; ++i) {
            x.push_back(static_cast<double>(dem->m_width) * i / kFootprintSteps);
            y.push_back(static_cast<double>(dem->m_height) * j / kFootprintSteps);
            z.push_back(0);
        }
    std::vector<int> ok(x.size(), 0);
    for (std::size_t first = 0; first < x.size(); first += kFootprintSteps + 1)  // row by row, as it interpolates along lines
        GDALApproxTransform(dem->m_to_pixels, FALSE, kFootprintSteps + 1, x.data() + first, y.data() + first, z.data() + first,
                            ok.data() + first);
    std::vector<double> lons;
    double south = 90, north = -90;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        lons.push_back(x[i]);
        south = std::min(south, std::max(y[i], -90.0));
        north = std::max(north, std::min(y[i], 90.0));
    }
    if (lons.empty() || south >= north) return make_error("cannot place the geotiff on longitude and latitude: " + name_of(path));
    longitude_extent(lons, dem->m_bounds.west, dem->m_bounds.east);
    dem->m_bounds.south = south;
    dem->m_bounds.north = north;
    dem->m_resolution = std::min((dem->m_bounds.east - dem->m_bounds.west) / dem->m_width, (north - south) / dem->m_height);
    TRY(dem->read_reduced());
    return dem;
}

DemSource::~DemSource() {
    if (m_to_pixels) GDALDestroyApproxTransformer(m_to_pixels);
    if (m_dataset) GDALClose(m_dataset);
}

Status DemSource::read_pixels(int x0, int y0, int width, int height, int buffer_width, int buffer_height, HeightGrid &into) {
    GdalErrorScope errors;
    into.width = buffer_width;
    into.height = buffer_height;
    into.x0 = x0;
    into.y0 = y0;
    into.x_step = static_cast<double>(width) / buffer_width;
    into.y_step = static_cast<double>(height) / buffer_height;
    into.values.resize(static_cast<std::size_t>(buffer_width) * buffer_height);
    if (GDALRasterIO(m_band, GF_Read, x0, y0, width, height, into.values.data(), buffer_width, buffer_height, GDT_Float32, 0,
                     0) != CE_None)
        return make_error(errors.describe("cannot read geotiff elevations"));
    const float nodata = static_cast<float>(m_nodata);
    for (float &v : into.values) {
        if ((m_has_nodata && v == nodata) || !std::isfinite(v)) v = std::nanf("");
        else v = static_cast<float>(v * m_scale + m_offset);
    }
    return {};
}

Status DemSource::read_reduced() {
    const double pixels = static_cast<double>(m_width) * m_height;
    const double ratio = pixels > kMaxGridSamples ? std::sqrt(pixels / kMaxGridSamples) : 1.0;
    const int width = std::max(1, static_cast<int>(m_width / ratio)), height = std::max(1, static_cast<int>(m_height / ratio));
    return read_pixels(0, 0, m_width, m_height, width, height, m_reduced);
}

Status DemSource::read_window(int x0, int y0, int width, int height) {
    if (!m_window.values.empty() && x0 >= m_window.x0 && y0 >= m_window.y0 && x0 + width <= m_window.x0 + m_window.width &&
        y0 + height <= m_window.y0 + m_window.height)
        return {};
    return read_pixels(x0, y0, width, height, width, height, m_window);
}

Status DemSource::sample(double west, double south, double size, int n, std::vector<double> &heights) {
    const std::size_t count = static_cast<std::size_t>(n) * n;
    m_x.resize(count);
    m_y.resize(count);
    m_z.assign(count, 0);
    m_ok.assign(count, 0);
    // Into the DEM's own turn of the globe: a tile at -179.8 samples a DEM given up to 180.5.
    const double centre = (m_bounds.west + m_bounds.east) / 2;
    m_lons.resize(static_cast<std::size_t>(n));
    for (int col = 0; col < n; ++col) {
        const double lon = west + size * col / (n - 1);
        m_lons[static_cast<std::size_t>(col)] = lon + 360 * std::round((centre - lon) / 360);
    }
    for (int row = 0; row < n; ++row) {
        const double lat = south + size * (n - 1 - row) / (n - 1);
        const std::size_t first = static_cast<std::size_t>(row) * n;
        std::copy(m_lons.begin(), m_lons.end(), m_x.begin() + static_cast<std::ptrdiff_t>(first));
        std::fill_n(m_y.begin() + static_cast<std::ptrdiff_t>(first), n, lat);
        // Row by row: the transformer interpolates along lines.
        GDALApproxTransform(m_to_pixels, TRUE, n, m_x.data() + first, m_y.data() + first, m_z.data() + first, m_ok.data() + first);
    }
    const auto inside = [&](std::size_t i) {
        return m_ok[i] && m_x[i] >= 0 && m_y[i] >= 0 && m_x[i] <= m_width && m_y[i] <= m_height;
    };

    // Where the reduced copy is coarser than the samples, the pixels under them are read whole.
    const double reduced_step = std::max(m_reduced.x_step, m_reduced.y_step);
    double spacing = 1e300, min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    if (reduced_step > 1) {
        for (int row = 0; row < n; ++row)
            for (int col = 0; col < n; ++col) {
                const std::size_t i = static_cast<std::size_t>(row) * n + col;
                if (!inside(i)) continue;
                min_x = std::min(min_x, m_x[i]), max_x = std::max(max_x, m_x[i]);
                min_y = std::min(min_y, m_y[i]), max_y = std::max(max_y, m_y[i]);
                const auto squared = [&](std::size_t j) {
                    return (m_x[j] - m_x[i]) * (m_x[j] - m_x[i]) + (m_y[j] - m_y[i]) * (m_y[j] - m_y[i]);
                };
                if (col + 1 < n && inside(i + 1)) spacing = std::min(spacing, squared(i + 1));
                if (row + 1 < n && inside(i + n)) spacing = std::min(spacing, squared(i + n));
            }
        spacing = std::sqrt(spacing);
    }
    heights.assign(count, nan());
    const HeightGrid *grid = &m_reduced;
    if (reduced_step > 1 && spacing < reduced_step && min_x <= max_x) {
        // The pixels under the samples, with a margin for their neighbours.
        const int x0 = std::max(0, static_cast<int>(std::floor(min_x)) - 2), y0 = std::max(0, static_cast<int>(std::floor(min_y)) - 2);
        const int x1 = std::min(m_width, static_cast<int>(std::ceil(max_x)) + 2), y1 = std::min(m_height, static_cast<int>(std::ceil(max_y)) + 2);
        if (static_cast<double>(x1 - x0) * (y1 - y0) <= kMaxGridSamples) {
            TRY(read_window(x0, y0, x1 - x0, y1 - y0));
            grid = &m_window;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (inside(i)) heights[i] = grid->sample(m_x[i], m_y[i]);
    return {};
}

}  // namespace vaxo::engine
