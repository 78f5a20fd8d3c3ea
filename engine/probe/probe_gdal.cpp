/*
 * Describes inputs GDAL can open as JSON. probe_vector lists each layer with its feature count,
 * geometry type, fields, extent and CRS. probe_raster gives pixel size, band count, bounds from
 * the geotransform and CRS. Each collects GDAL errors in a GdalErrorScope to describe a failed
 * open, and closes its dataset before returning its document.
 */
#include "engine/probe/probe_gdal.h"

#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "engine/terrain/dem_source.h"
#include "engine/vector/gdal_errors.h"
#include "engine/vector/vector_convert.h"

namespace vaxo::engine {

namespace {

// A missing system gives null. The id is added only when both authority and code are known, as in
// "EPSG:4326".
nlohmann::ordered_json crs_json(OGRSpatialReferenceH srs) {
    if (!srs) return nullptr;
    nlohmann::ordered_json crs;
    const char *name = OSRGetName(srs);
    crs["name"] = name ? name : "";
    const char *authority = OSRGetAuthorityName(srs, nullptr);
    const char *code = OSRGetAuthorityCode(srs, nullptr);
    if (authority && code) crs["id"] = std::string(authority) + ":" + code;
    return crs;
}

}  // namespace

// Feature counts and extents are forced, which may make GDAL scan a whole layer. Bounds are a flat
// [minX, minY, maxX, maxY] array, null for layers without geometry fields or whose extent fails.
Result<nlohmann::ordered_json> probe_vector(const std::string &path, const std::string &format) {
    GdalErrorScope errors;
    GDALDatasetH ds = TRY(open_vector_input(path, format));
    if (!ds) return make_error(errors.describe("cannot read " + format + " input"));
    nlohmann::ordered_json doc;
    doc["kind"] = "vector";
    doc["driver"] = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    auto layers = nlohmann::ordered_json::array();
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        nlohmann::ordered_json entry;
        entry["name"] = OGR_L_GetName(layer);
        entry["feature_count"] = OGR_L_GetFeatureCount(layer, TRUE);
        entry["geometry_type"] = OGRGeometryTypeToName(OGR_L_GetGeomType(layer));
        OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
        auto fields = nlohmann::ordered_json::array();
        for (int f = 0; f < OGR_FD_GetFieldCount(defn); ++f) {
            OGRFieldDefnH field = OGR_FD_GetFieldDefn(defn, f);
            fields.push_back({{"name", OGR_Fld_GetNameRef(field)}, {"type", OGR_GetFieldTypeName(OGR_Fld_GetType(field))}});
        }
        entry["fields"] = fields;
        OGREnvelope env;
        if (OGR_FD_GetGeomFieldCount(defn) > 0 && OGR_L_GetExtent(layer, &env, TRUE) == OGRERR_NONE)
            entry["bounds"] = {env.MinX, env.MinY, env.MaxX, env.MaxY};
        else
            entry["bounds"] = nullptr;
        entry["crs"] = crs_json(OGR_L_GetSpatialRef(layer));
        layers.push_back(entry);
    }
    doc["layer_count"] = layers.size();
    doc["layers"] = layers;
    GDALClose(ds);
    return doc;
}

// Registers the GDAL drivers itself before opening the file.
Result<nlohmann::ordered_json> probe_raster(const std::string &path) {
    ensure_gdal_registered();
    GdalErrorScope errors;
    GDALDatasetH ds = open_geotiff(path);
    if (!ds) return make_error(errors.describe("cannot read geotiff input"));
    nlohmann::ordered_json doc;
    doc["kind"] = "raster";
    doc["driver"] = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
    doc["width"] = GDALGetRasterXSize(ds);
    doc["height"] = GDALGetRasterYSize(ds);
    doc["bands"] = GDALGetRasterCount(ds);
    double gt[6];
    if (GDALGetGeoTransform(ds, gt) == CE_None) {
        const double x0 = gt[0], y0 = gt[3];
        // The opposite corner is origin plus both pixel steps times width and height. With gt
        // {500000, 10, 0, 4200000, 0, -10} and 100×50 pixels, it lands at (501000, 4199500).
        // Min/max ordering then handles the negative pixel height, giving [500000, 4199500,
        // 501000, 4200000].
        const double x1 = gt[0] + gt[1] * GDALGetRasterXSize(ds) + gt[2] * GDALGetRasterYSize(ds);
        const double y1 = gt[3] + gt[4] * GDALGetRasterXSize(ds) + gt[5] * GDALGetRasterYSize(ds);
        doc["bounds"] = {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    } else {
        doc["bounds"] = nullptr;
    }
    doc["crs"] = crs_json(GDALGetSpatialRef(ds));
    GDALClose(ds);
    return doc;
}

}  // namespace vaxo::engine
