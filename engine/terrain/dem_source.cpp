#include "engine/terrain/dem_source.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_alg.h>
#include <ogr_srs_api.h>

#include "engine/terrain/dem_reader.h"
#include "engine/terrain/reduced_copy.h"
#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace {

// GDAL's block cache, which holds the blocks each thread reads for the reduced copy until it has
// taken what it needs from them.
constexpr GIntBig kBlockCacheBytes = 32ll << 20;
// The blocks decoded for the windows, shared by the readers; they keep what the tiles beside each
// other share.
constexpr std::size_t kSharedBlockBytes = std::size_t{128} << 20;
// The largest error, in pixels, of positions interpolated between transformed ones.
constexpr double kApproximation = 0.125;
// Pixel positions whose places on the globe give the DEM's footprint, per side.
constexpr int kFootprintSteps = 32;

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

// The coordinate systems a transformer reads, as WKT: given as text, each thread parses them for
// itself, where asking a dataset of its own for its system costs a thread tenths of a second (GDAL
// reads the GeoTIFF's keys, and PROJ looks names up in its database, for every new thread).
struct SystemTexts {
    std::string dem, lonlat;
};

Result<SystemTexts> system_texts(GDALDatasetH dataset) {
    GdalErrorScope errors;
    SystemTexts texts;
    const char *const wkt2[] = {"FORMAT=WKT2_2019", nullptr};
    char *wkt = nullptr;
    if (OSRExportToWktEx(GDALGetSpatialRef(dataset), &wkt, wkt2) == OGRERR_NONE && wkt) texts.dem = wkt;
    CPLFree(wkt);
    OGRSpatialReferenceH wgs84 = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(wgs84, 4326);
    wkt = nullptr;
    if (OSRExportToWktEx(wgs84, &wkt, wkt2) == OGRERR_NONE && wkt) texts.lonlat = wkt;
    CPLFree(wkt);
    OSRDestroySpatialReference(wgs84);
    if (texts.dem.empty() || texts.lonlat.empty()) return make_error(errors.describe("cannot place the geotiff on longitude and latitude"));
    return texts;
}

// GDAL's transformer between the dataset's pixels and longitude/latitude. Along each row of
// samples, positions are interpolated between exact ones wherever that is within an eighth of a
// pixel, as GDAL's warper does: the exact transformation of every sample costs most of the run.
Result<void *> lonlat_transformer(GDALDatasetH dataset, const SystemTexts &texts) {
    GdalErrorScope errors;
    char **options = CSLSetNameValue(nullptr, "SRC_SRS", texts.dem.c_str());
    options = CSLSetNameValue(options, "DST_SRS", texts.lonlat.c_str());
    void *exact = GDALCreateGenImgProjTransformer2(dataset, nullptr, options);
    CSLDestroy(options);
    if (!exact) return make_error(errors.describe("cannot place the geotiff on longitude and latitude"));
    void *approximate = GDALCreateApproxTransformer(GDALGenImgProjTransform, exact, kApproximation);
    if (!approximate) {
        GDALDestroyGenImgProjTransformer(exact);
        return make_error(errors.describe("cannot place the geotiff on longitude and latitude"));
    }
    GDALApproxTransformerOwnsSubtransformer(approximate, TRUE);
    return approximate;
}

std::string number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

}  // namespace

GDALDatasetH open_geotiff(const std::string &path) {
    ensure_gdal_registered();
    // GeoTIFF only: other raster drivers (VRT above all) read further files or addresses that the
    // input names.
    const char *const drivers[] = {"GTiff", nullptr};
    return GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
}

Result<std::unique_ptr<DemSource>> DemSource::open(const std::string &path, unsigned workers) {
    GdalErrorScope errors;
    std::unique_ptr<DemSource> dem(new DemSource());
    dem->m_path = path;
    dem->m_dataset = open_geotiff(path);
    if (!dem->m_dataset) return make_error(errors.describe("cannot read geotiff input " + name_of(path)));
    if (GDALGetRasterCount(dem->m_dataset) < 1) return make_error("geotiff has no raster band: " + name_of(path));
    if (!GDALGetSpatialRef(dem->m_dataset)) return make_error("geotiff has no coordinate reference system: " + name_of(path));
    GDALSetCacheMax64(kBlockCacheBytes);
    dem->m_band = GDALGetRasterBand(dem->m_dataset, 1);
    dem->m_width = GDALGetRasterXSize(dem->m_dataset);
    dem->m_height = GDALGetRasterYSize(dem->m_dataset);
    HeightCoding &coding = dem->m_coding;
    int has = 0;
    coding.nodata = GDALGetRasterNoDataValue(dem->m_band, &has);
    coding.has_nodata = has != 0;
    // Heights stored as scaled integers (decimetres, say) come to metres through these.
    coding.scale = GDALGetRasterScale(dem->m_band, &has);
    if (!has || !std::isfinite(coding.scale) || coding.scale == 0) coding.scale = 1;
    coding.offset = GDALGetRasterOffset(dem->m_band, &has);
    if (!has || !std::isfinite(coding.offset)) coding.offset = 0;

    const SystemTexts texts = TRY(system_texts(dem->m_dataset));
    dem->m_dem_system = texts.dem;
    dem->m_lonlat_system = texts.lonlat;
    void *to_pixels = TRY(lonlat_transformer(dem->m_dataset, texts));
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
        GDALApproxTransform(to_pixels, FALSE, kFootprintSteps + 1, x.data() + first, y.data() + first, z.data() + first,
                            ok.data() + first);
    GDALDestroyApproxTransformer(to_pixels);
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
    TRY(read_reduced_copy(dem->m_band, path, dem->m_coding, workers, dem->m_reduced));
    dem->m_blocks = std::make_unique<SharedBlocks>(dem->m_band, dem->m_coding, kSharedBlockBytes);
    if (!dem->m_reduced.any_valid()) TRY(dem->require_a_height());
    return dem;
}

DemSource::~DemSource() {
    if (m_dataset) GDALClose(m_dataset);
}

Result<std::unique_ptr<DemReader>> DemSource::reader() const {
    GdalErrorScope errors;
    GDALDatasetH dataset = open_geotiff(m_path);
    if (!dataset) return make_error(errors.describe("cannot read geotiff input " + name_of(m_path)));
    auto to_pixels = lonlat_transformer(dataset, {m_dem_system, m_lonlat_system});
    if (!to_pixels) {
        GDALClose(dataset);
        return to_pixels.release_error();
    }
    return std::make_unique<DemReader>(*this, dataset, *to_pixels);
}

// A reduced copy without a height may have passed over the few pixels that hold one: the pixels are
// looked at, a strip of rows at a time, until one holds a height.
Status DemSource::require_a_height() const {
    GdalErrorScope errors;
    const int rows = std::max(1, static_cast<int>((std::size_t{1} << 20) / static_cast<std::size_t>(m_width)));  // 4 MB
    std::vector<float> strip;
    bool nodata = false, not_a_number = false;
    for (int top = 0; top < m_height; top += rows) {
        const int count = std::min(rows, m_height - top);
        strip.resize(static_cast<std::size_t>(m_width) * count);
        if (GDALRasterIO(m_band, GF_Read, 0, top, m_width, count, strip.data(), m_width, count, GDT_Float32, 0, 0) != CE_None)
            return make_error(errors.describe("cannot read geotiff elevations"));
        for (float v : strip) {
            if (!m_coding.missing(v)) return {};
            (std::isfinite(v) ? nodata : not_a_number) = true;
        }
    }
    std::string every = "every pixel is ";
    if (nodata) every += "its nodata value (" + number(m_coding.nodata) + ")";
    if (nodata && not_a_number) every += " or ";
    if (not_a_number) every += "not a number";
    return make_error(name_of(m_path) + " holds no height: " + every);
}

}  // namespace vaxo::engine
