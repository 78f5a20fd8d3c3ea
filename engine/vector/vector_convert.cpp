#include "engine/vector/vector_convert.h"

#include <algorithm>

#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <gdal_utils.h>

#include "engine/common/files.h"
#include "engine/common/report.h"
#include "engine/vector/finite_coordinates.h"
#include "engine/vector/gdal_errors.h"
#include "engine/vector/input_text.h"
#include "engine/vector/kmz_input.h"
#include "engine/vector/kmz_writer.h"
#include "engine/vector/longitude_latitude.h"
#include "engine/vector/shapefile_parts.h"
#include "engine/vector/unwritten_values.h"
#include "engine/vector/watched_files.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

struct OutputDriver {
    const char *driver;
    const char *extension;
};

OutputDriver output_driver(const std::string &format) {
    if (format == "shp") return {"ESRI Shapefile", "shp"};
    // GDAL's KML writer streams each feature out as it comes; LIBKML builds the whole document in
    // memory first and slows down far more than linearly with the number of features.
    if (format == "kml" || format == "kmz") return {"KML", format == "kml" ? "kml" : "kmz"};
    return {"GeoJSON", "geojson"};
}

// NULL-terminated string lists for the GDAL C API.
class StringList {
public:
    void add(std::string text) { m_items.push_back(std::move(text)); }
    char **get() {
        m_pointers.clear();
        for (auto &s : m_items) m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }
    bool empty() const { return m_items.empty(); }

private:
    std::vector<std::string> m_items;
    std::vector<char *> m_pointers;
};

int CPL_STDCALL on_progress(double complete, const char *, void *data) {
    (*static_cast<ProgressSpan *>(data))(complete);
    return TRUE;
}

struct DatasetCloser {
    GDALDatasetH ds;
    ~DatasetCloser() {
        if (ds) GDALClose(ds);
    }
};

}  // namespace

Result<GDALDatasetH> open_vector_input(const std::string &path, const std::string &format, bool latin1_shapefile) {
    ensure_gdal_registered();
    StringList drivers, options;
    if (format == "geojson") drivers.add("GeoJSON");
    else if (format == "shp") drivers.add("ESRI Shapefile");
    else if (format == "kml") { drivers.add("LIBKML"); drivers.add("KML"); }
    else if (format == "kmz") drivers.add("LIBKML");
    else if (format == "filegdb") drivers.add("OpenFileGDB");
    else if (format == "csv") {
        drivers.add("CSV");
        options.add("X_POSSIBLE_NAMES=x,lon,lng,long,longitude,easting");
        options.add("Y_POSSIBLE_NAMES=y,lat,latitude,northing");
        options.add("Z_POSSIBLE_NAMES=z,alt,altitude,elevation,height");
        options.add("GEOM_POSSIBLE_NAMES=wkt,geometry,geom,the_geom");
        options.add("KEEP_GEOM_COLUMNS=NO");
        options.add("AUTODETECT_TYPE=YES");
    }
    if (latin1_shapefile) options.add("ENCODING=ISO-8859-1");
    if (format == "kmz") {
        // The main document holds the features itself, or only links to layer files in the
        // archive, which the archive's own reader follows.
        const std::string main = TRY(kmz_main_document(path));
        if (!main.empty()) {
            GDALDatasetH doc = GDALOpenEx(main.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers.get(), nullptr, nullptr);
            for (int i = 0; doc && i < GDALDatasetGetLayerCount(doc); ++i)
                if (OGR_L_GetFeatureCount(GDALDatasetGetLayer(doc, i), TRUE) > 0) return doc;
            if (doc) GDALClose(doc);
        }
    }
    return GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers.empty() ? nullptr : drivers.get(),
                      options.empty() ? nullptr : options.get(), nullptr);
}

namespace {

// The coordinate system named by src_epsg, checked to be one GDAL knows.
Result<std::optional<long long>> source_epsg(const Params &params) {
    const auto epsg = TRY(params.optional_int("src_epsg", 1, 999999));
    if (!epsg) return epsg;
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    const bool known = OSRImportFromEPSG(srs, static_cast<int>(*epsg)) == OGRERR_NONE;
    OSRDestroySpatialReference(srs);
    if (!known) return make_error("parameter src_epsg names no known coordinate system: EPSG:" + std::to_string(*epsg));
    return epsg;
}

// The first of the layers that has no coordinate system of its own, if any.
std::optional<std::string> layer_without_srs(const std::vector<OGRLayerH> &layers) {
    for (OGRLayerH layer : layers)
        if (OGR_FD_GetGeomFieldCount(OGR_L_GetLayerDefn(layer)) > 0 && OGR_L_GetSpatialRef(layer) == nullptr)
            return std::string(OGR_L_GetName(layer));
    return std::nullopt;
}

// How the coordinates of each of the source's layers are checked on their way to longitude and
// latitude (see longitude_latitude.h), and the name of each layer's geographic system.
struct LayerChecks {
    std::vector<LongitudeLatitude::Layer> checks;
    std::vector<std::string> systems;
    bool any() const {
        return std::any_of(checks.begin(), checks.end(), [](auto c) { return c != LongitudeLatitude::Layer::Unchecked; });
    }
};

LayerChecks longitude_latitude_checks(GDALDatasetH source, std::optional<long long> epsg) {
    LayerChecks out;
    std::optional<bool> named_geographic;
    if (epsg) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        named_geographic = OSRImportFromEPSG(srs, static_cast<int>(*epsg)) == OGRERR_NONE && OSRIsGeographic(srs);
        OSRDestroySpatialReference(srs);
    }
    for (int i = 0; i < GDALDatasetGetLayerCount(source); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(source, i);
        OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer);
        auto check = LongitudeLatitude::Layer::Unchecked;
        std::string system;
        if (OGR_FD_GetGeomFieldCount(OGR_L_GetLayerDefn(layer)) > 0) {
            if (named_geographic) {
                if (*named_geographic) check = LongitudeLatitude::Layer::Geographic;
                system = "EPSG:" + std::to_string(*epsg) + ", as src_epsg says";
            } else if (!srs) {
                check = LongitudeLatitude::Layer::NoSystem;
            } else if (OSRIsGeographic(srs)) {
                check = LongitudeLatitude::Layer::Geographic;
                const char *name = OSRGetName(srs);
                system = name && *name ? name : "a geographic coordinate system";
            }
        }
        out.checks.push_back(check);
        out.systems.push_back(system);
    }
    return out;
}

std::string refusal(const LongitudeLatitude::Stop &stop, const LayerChecks &checks, const std::string &target, bool epsg_given) {
    const std::string &system = checks.systems.at(static_cast<std::size_t>(stop.layer_index));
    const std::string layer = "input layer \"" + stop.layer + "\"";
    if (stop.check == LongitudeLatitude::Layer::NoSystem)
        return layer + " has no coordinate reference system, and its coordinates are not longitude and latitude (" +
               stop.where + "), which " + target + " holds only; give the input's EPSG code as src_epsg";
    return layer + " is read as longitude and latitude (" + system + "), yet " + stop.where + ", beyond them; " +
           (epsg_given ? "src_epsg does not name the input's coordinate system"
                       : "give the input's EPSG code as src_epsg");
}

}  // namespace

Status convert_vector(ConversionJob &job) {
    const EngineRequest &request = job.request;
    GdalErrorScope errors;
    ProgressSpan reading(job.progress, 0, 5, "reading " + request.src_format);
    reading.start();

    if (request.src_format == "shp" && is_file(request.input_path))
        if (auto warning = TRY(check_shapefile_parts(request.input_path))) job.report.warnings.push_back(*warning);
    const InputText text = TRY(prepare_input_text(request.input_path, request.src_format, job.staging.dir() / "input"));
    if (text.warning) job.report.warnings.push_back(*text.warning);
    DatasetCloser source{TRY(open_vector_input(text.path, request.src_format, text.latin1_shapefile))};
    if (!source.ds) return make_error(errors.describe("cannot read " + request.src_format + " input " +
                                                              fs::path(request.input_path).filename().string()));

    const int layer_count = GDALDatasetGetLayerCount(source.ds);
    if (layer_count == 0) return make_error("input has no vector layers: " + fs::path(request.input_path).filename().string());

    // Shapefile and GeoJSON hold one layer; the first layer with features is taken.
    const bool single_layer = request.dst_format == "shp" || request.dst_format == "geojson";
    std::vector<OGRLayerH> layers;
    if (single_layer) {
        OGRLayerH chosen = GDALDatasetGetLayer(source.ds, 0);
        for (int i = 0; i < layer_count; ++i) {
            OGRLayerH layer = GDALDatasetGetLayer(source.ds, i);
            if (OGR_L_GetFeatureCount(layer, FALSE) != 0) {
                chosen = layer;
                break;
            }
        }
        layers.push_back(chosen);
        if (layer_count > 1)
            job.report.warnings.push_back("input has " + std::to_string(layer_count) + " layers; " +
                                          request.dst_format + " holds one, so only layer \"" +
                                          OGR_L_GetName(chosen) + "\" was converted");
    } else {
        for (int i = 0; i < layer_count; ++i) layers.push_back(GDALDatasetGetLayer(source.ds, i));
    }

    // The coordinate system the user names for the input (a csv has none of its own) stands in for
    // whatever the input says.
    const std::optional<long long> epsg = TRY(source_epsg(job.params));

    bool any_geometry = false;
    for (OGRLayerH layer : layers)
        if (OGR_FD_GetGeomFieldCount(OGR_L_GetLayerDefn(layer)) > 0) any_geometry = true;
    if (!any_geometry) {
        if (request.src_format == "csv")
            return make_error("csv input has no coordinate columns (x/y, lon/lat, longitude/latitude, "
                              "easting/northing) and no WKT column");
        return make_error("input has no geometry to convert: " + fs::path(request.input_path).filename().string());
    }

    // KML and GeoJSON hold WGS 84 longitude and latitude only: the input is reprojected, so its
    // coordinate system must be known. KML cannot be written without one. GeoJSON takes coordinates
    // without one for longitude and latitude only where they plainly are (within ±180° and ±90°),
    // and coordinates of a geographic system only where they can be; the check stops the
    // translation at the first geometry that is not.
    const bool to_kml = request.dst_format == "kml" || request.dst_format == "kmz";
    const bool to_geojson = request.dst_format == "geojson";
    const std::optional<std::string> unplaced = epsg ? std::nullopt : layer_without_srs(layers);
    if (to_kml && unplaced)
        return make_error("input layer \"" + *unplaced + "\" has no coordinate reference system, and KML holds "
                          "longitude and latitude only; give the input's EPSG code as src_epsg");
    const LayerChecks checks = to_kml || to_geojson ? longitude_latitude_checks(source.ds, epsg) : LayerChecks{};

    const OutputDriver out = output_driver(request.dst_format);
    StringList args;
    args.add("-f");
    args.add(out.driver);
    args.add("-progress");  // without it the translation reports no progress
    if (request.dst_format == "shp") {
        args.add("-lco");
        args.add("ENCODING=UTF-8");
    }
    if (to_geojson) {
        args.add("-lco");
        args.add("RFC7946=YES");
    }
    // The GeoJSON writer in RFC 7946 mode reprojects to WGS 84 itself, and only where needed.
    if (epsg) {
        args.add(to_kml ? "-s_srs" : "-a_srs");  // source of the reprojection below, or just assigned
        args.add("EPSG:" + std::to_string(*epsg));
    }
    if (to_kml) {
        args.add("-t_srs");
        args.add("EPSG:4326");
    }
    if (single_layer && layer_count > 1) {
        // The layer is named among the translation's own arguments, where a name starting with "-"
        // would be taken as an option; such a name is selected by a query instead.
        const std::string name = OGR_L_GetName(layers.front());
        if (name.empty() || name[0] != '-') {
            args.add(name);
        } else if (name.find('"') == std::string::npos) {
            args.add("-sql");
            args.add("SELECT * FROM \"" + name + "\"");
        } else {
            return make_error("cannot select the layer named " + name);
        }
    }

    GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(args.get(), nullptr);
    if (!options) return make_error(errors.describe("cannot prepare the vector translation"));
    ProgressSpan writing(job.progress, 5, request.dst_format == "kmz" ? 85 : 95, "writing " + request.dst_format);
    GDALVectorTranslateOptionsSetProgress(options, on_progress, &writing);
    writing.start();

    UnwrittenValues unwritten;
    if (request.dst_format == "shp") errors.set_warning_filter([&](const std::string &w) { return unwritten.take(w); });

    // A KMZ is packed from a KML written beside it first.
    const fs::path staged = job.staging.dir() / (std::string("artifact.") + out.extension);
    const fs::path translated = request.dst_format == "kmz" ? job.staging.dir() / "doc.kml" : staged;
    (void)take_write_failure();
    errors.mark();
    int usage_error = FALSE;
    std::optional<FiniteCoordinates> finite;
    if (to_kml) finite.emplace(source.ds);
    std::optional<LongitudeLatitude> lon_lat;
    if (checks.any()) lon_lat.emplace(finite ? finite->dataset() : source.ds, checks.checks);
    GDALDatasetH sources[1] = {lon_lat ? lon_lat->dataset() : finite ? finite->dataset() : source.ds};
    GDALDatasetH written =
        GDALVectorTranslate(watched_path(translated).c_str(), nullptr, 1, sources, options, &usage_error);
    GDALVectorTranslateOptionsFree(options);
    if (const LongitudeLatitude::Stop *stop = lon_lat ? lon_lat->stopped() : nullptr) {
        if (written) GDALClose(written);
        (void)take_write_failure();
        return make_error(refusal(*stop, checks, to_kml ? "KML" : "GeoJSON", epsg.has_value()));
    }
    // The translation goes on past features it could not read (a cut shapefile loses their
    // geometry); an output missing them is no success.
    const std::size_t read_failures = errors.failures_since_mark();
    if (written && read_failures > 0) {
        GDALClose(written);
        (void)take_write_failure();
        return make_error("cannot read " + request.src_format + " input: " + counted(read_failures, "read error", "read errors") +
                          ", the first: " + errors.first_error_since_mark());
    }
    if (!written) {
        if (auto failure = take_write_failure()) return make_error("cannot write " + request.dst_format + ": " + *failure);
        return make_error(errors.describe("cannot write " + request.dst_format));
    }
    // Many drivers write their last buffers only on closing, and say nothing when that fails.
    const std::size_t failures_before_close = errors.failures();
    GDALClose(written);
    if (auto failure = take_write_failure()) return make_error("cannot write " + request.dst_format + ": " + *failure);
    if (errors.failures() > failures_before_close)
        return make_error("cannot write " + request.dst_format + ": " + errors.last_error());
    if (request.dst_format == "kmz") {
        job.progress.report(90, "packing kmz");
        TRY(pack_kmz(translated, staged));
        (void)remove_path(translated);
    }
    if (!errors.last_error().empty()) job.report.warnings.push_back(errors.last_error());

    long long features = 0;
    for (OGRLayerH layer : layers) {
        const GIntBig n = OGR_L_GetFeatureCount(layer, TRUE);
        if (n > 0) features += n;
    }
    job.report.counts["layers"] = layers.size();
    job.report.counts["features"] = features;
    for (const auto &w : errors.warnings())
        // The first is about our progress bar, not about the data; the second is told below.
        if (w.rfind("Progress turned off", 0) != 0 && w.rfind("No SRS set on layer", 0) != 0)
            job.report.warnings.push_back(w);
    for (std::size_t i = 0; i < checks.checks.size(); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(source.ds, static_cast<int>(i));
        if (checks.checks[i] == LongitudeLatitude::Layer::NoSystem && std::find(layers.begin(), layers.end(), layer) != layers.end())
            job.report.warnings.push_back("input layer \"" + std::string(OGR_L_GetName(layer)) +
                                          "\" has no coordinate reference system; its coordinates all lie within -180..180 and "
                                          "-90..90 and were written as WGS 84 longitude and latitude");
    }
    for (auto &line : unwritten.lost(staged)) job.report.warnings.push_back(std::move(line));
    if (finite && finite->dropped() > 0)
        job.report.warnings.push_back(counted(finite->dropped(), "feature", "features") +
                                      " with coordinates that are not numbers (NaN or infinite), which KML cannot "
                                      "hold, written without geometry (the first: " + finite->first_dropped() + ")");

    // Publish: shapefile companions first, the main file last.
    if (request.dst_format == "shp") {
        std::string base = request.output_path;
        if (lower_ascii(extension_of(base)) != "shp") base = replace_extension(base, "shp");
        for (const char *ext : {"shx", "dbf", "prj", "cpg"}) {
            const fs::path part = job.staging.dir() / (std::string("artifact.") + ext);
            if (is_file(part)) job.staging.add(part, replace_extension(base, ext));
        }
        job.staging.add(staged, replace_extension(base, "shp"));
    } else {
        job.staging.add(staged, request.output_path);
    }
    return {};
}

}  // namespace vaxo::engine
