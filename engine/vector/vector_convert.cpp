#include "engine/vector/vector_convert.h"

#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <gdal_utils.h>

#include "engine/common/files.h"
#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

struct OutputDriver {
    const char *driver;
    const char *extension;
};

OutputDriver output_driver(const std::string &format) {
    if (format == "shp") return {"ESRI Shapefile", "shp"};
    if (format == "kml") return {"LIBKML", "kml"};
    if (format == "kmz") return {"LIBKML", "kmz"};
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

GDALDatasetH open_vector_input(const std::string &path, const std::string &format) {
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
    return GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers.empty() ? nullptr : drivers.get(),
                      options.empty() ? nullptr : options.get(), nullptr);
}

Status convert_vector(ConversionJob &job) {
    const EngineRequest &request = job.request;
    GdalErrorScope errors;
    ProgressSpan reading(job.progress, 0, 5, "reading " + request.src_format);
    reading.start();

    DatasetCloser source{open_vector_input(request.input_path, request.src_format)};
    if (!source.ds) return make_error(errors.describe("cannot read " + request.src_format + " input " + request.input_path));

    const int layer_count = GDALDatasetGetLayerCount(source.ds);
    if (layer_count == 0) return make_error("input has no vector layers: " + request.input_path);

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

    // A csv carries no coordinate system of its own; the one the user names for it is assigned.
    std::optional<long long> epsg;
    if (request.src_format == "csv")
        epsg = TRY(job.params.optional_int("src_epsg", 1, 999999));
    if (epsg) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        const bool known = OSRImportFromEPSG(srs, static_cast<int>(*epsg)) == OGRERR_NONE;
        OSRDestroySpatialReference(srs);
        if (!known) return make_error("parameter src_epsg names no known coordinate system: EPSG:" + std::to_string(*epsg));
    }

    bool any_geometry = false, any_srs = epsg.has_value();
    for (OGRLayerH layer : layers) {
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        if (OGR_FD_GetGeomFieldCount(defn) > 0) any_geometry = true;
        if (OGR_L_GetSpatialRef(layer) != nullptr) any_srs = true;
    }
    if (!any_geometry) {
        if (request.src_format == "csv")
            return make_error("csv input has no coordinate columns (x/y, lon/lat, longitude/latitude, "
                              "easting/northing) and no WKT column");
        return make_error("input has no geometry to convert: " + request.input_path);
    }

    const OutputDriver out = output_driver(request.dst_format);
    StringList args;
    args.add("-f");
    args.add(out.driver);
    args.add("-progress");  // without it the translation reports no progress
    if (request.dst_format == "shp") {
        args.add("-lco");
        args.add("ENCODING=UTF-8");
    }
    const bool to_kml = request.dst_format == "kml" || request.dst_format == "kmz";
    if (epsg) {
        args.add(to_kml ? "-s_srs" : "-a_srs");  // source of the reprojection below, or just assigned
        args.add("EPSG:" + std::to_string(*epsg));
    }
    if (to_kml) {
        if (any_srs) {
            args.add("-t_srs");
            args.add("EPSG:4326");
        } else {
            job.report.warnings.push_back("input has no coordinate reference system; coordinates were written "
                                          "unchanged, although KML expects longitude and latitude");
        }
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
    ProgressSpan writing(job.progress, 5, 95, "writing " + request.dst_format);
    GDALVectorTranslateOptionsSetProgress(options, on_progress, &writing);
    writing.start();

    const fs::path staged = job.staging.dir() / (std::string("artifact.") + out.extension);
    int usage_error = FALSE;
    GDALDatasetH sources[1] = {source.ds};
    GDALDatasetH written = GDALVectorTranslate(staged.c_str(), nullptr, 1, sources, options, &usage_error);
    GDALVectorTranslateOptionsFree(options);
    if (!written) return make_error(errors.describe("cannot write " + request.dst_format));
    GDALClose(written);
    if (!errors.last_error().empty()) job.report.warnings.push_back(errors.last_error());

    long long features = 0;
    for (OGRLayerH layer : layers) {
        const GIntBig n = OGR_L_GetFeatureCount(layer, TRUE);
        if (n > 0) features += n;
    }
    job.report.counts["layers"] = layers.size();
    job.report.counts["features"] = features;
    for (const auto &w : errors.warnings())
        if (w.rfind("Progress turned off", 0) != 0)  // about our progress bar, not about the data
            job.report.warnings.push_back(w);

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
