/*
 * Implements Georeference with GDAL: make_georeference turns the SourceCrs into a spatial
 * reference (EPSG code first, then WKT, then GeoKeys), builds two transformations from it, to
 * earth-centred coordinates and to geodetic longitude, latitude and height, and hands them to a
 * GdalGeoreference. That object finds its frame from one point through the geodetic
 * transformation, or takes a frame given, and then moves batches of points through ECEF into that
 * frame. Spatial references sit in SrsOwner so every return path destroys them; the
 * transformations belong to the object and go with it.
 */
#include "engine/pointcloud/georeference.h"

#include <ogr_srs_api.h>

#include "engine/pointcloud/geokeys_srs.h"
#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace {

class GdalGeoreference final : public Georeference {
public:
    ~GdalGeoreference() override;
    Status set_frame_at(const Point &point) override;
    void use_frame(const Matrix4 &frame) override;
    Status apply(std::vector<Point> &points) override;
    const Matrix4 &root_transform() const override { return m_frame; }
    const std::string &crs_name() const override { return m_name; }
    const std::string &crs_id() const override { return m_id; }
    const std::string &warning() const override { return m_warning; }

    // Public so make_georeference can fill them; an object is returned only when both are set.
    OGRCoordinateTransformationH m_to_ecef = nullptr;
    OGRCoordinateTransformationH m_to_geodetic = nullptr;
    std::string m_name, m_id, m_warning;

private:
    // Stays false until set_frame_at or use_frame runs; apply calls set_frame_at itself while it
    // is false.
    bool m_have_frame = false;
    Matrix4 m_frame{};
    // Scratch coordinates kept between calls, so later batches reuse their storage instead of
    // allocating again.
    std::vector<double> m_x, m_y, m_z;
};

// Returns null for an unknown code; traditional GIS order makes x the easting or longitude and y
// the northing or latitude, as points store them.
OGRSpatialReferenceH srs_from_epsg(int epsg) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    if (OSRImportFromEPSG(srs, epsg) != OGRERR_NONE) {
        OSRDestroySpatialReference(srs);
        return nullptr;
    }
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

struct SrsOwner {
    OGRSpatialReferenceH srs = nullptr;
    ~SrsOwner() {
        if (srs) OSRDestroySpatialReference(srs);
    }
};

}  // namespace

Result<std::unique_ptr<Georeference>> make_georeference(const SourceCrs &crs) {
    ensure_gdal_registered();
    GdalErrorScope errors;
    std::string what;
    SrsOwner source;
    // A nonzero EPSG code wins over WKT, and WKT over GeoKeys.
    if (crs.epsg) {
        what = "EPSG:" + std::to_string(crs.epsg);
        source.srs = srs_from_epsg(crs.epsg);
        if (!source.srs) return make_error("parameter src_epsg names no known coordinate system: " + what);
    } else if (!crs.wkt.empty()) {
        what = "the input's WKT coordinate system";
        source.srs = OSRNewSpatialReference(nullptr);
        const char *text = crs.wkt.c_str();
        if (OSRImportFromWkt(source.srs, const_cast<char **>(&text)) != OGRERR_NONE)
            return make_error(errors.describe("cannot read " + what));
        OSRSetAxisMappingStrategy(source.srs, OAMS_TRADITIONAL_GIS_ORDER);
    } else {
        what = "the input's GeoTIFF keys";
        source.srs = srs_from_geokeys(crs);
        if (!source.srs) return make_error(errors.describe("cannot read a coordinate system from " + what));
        OSRSetAxisMappingStrategy(source.srs, OAMS_TRADITIONAL_GIS_ORDER);
    }
    SrsOwner ecef{srs_from_epsg(4978)}, geodetic{srs_from_epsg(4979)};
    if (!ecef.srs || !geodetic.srs) return make_error(errors.describe("cannot set up the earth-centred coordinate system"));
    auto g = std::make_unique<GdalGeoreference>();
    // Without a ballpark fallback first: PROJ otherwise drops a vertical datum it cannot reach (a
    // geoid grid not installed, say) without a word, and heights land metres off.
    const auto connect = [&](OGRSpatialReferenceH from, bool ballpark) {
        // Each call replaces both transformations and reports success only when both could be
        // made.
        OGRCoordinateTransformationOptionsH options = OCTNewCoordinateTransformationOptions();
        OCTCoordinateTransformationOptionsSetBallparkAllowed(options, ballpark ? TRUE : FALSE);
        if (g->m_to_ecef) OCTDestroyCoordinateTransformation(g->m_to_ecef);
        if (g->m_to_geodetic) OCTDestroyCoordinateTransformation(g->m_to_geodetic);
        g->m_to_ecef = OCTNewCoordinateTransformationEx(from, ecef.srs, options);
        g->m_to_geodetic = OCTNewCoordinateTransformationEx(from, geodetic.srs, options);
        OCTDestroyCoordinateTransformationOptions(options);
        return g->m_to_ecef && g->m_to_geodetic;
    };
    // Fallback order: the full system without ballpark; if it is compound and its vertical part
    // strips, the horizontal part without and then with ballpark, with a warning; otherwise the
    // full system with ballpark.
    if (!connect(source.srs, false)) {
        SrsOwner horizontal{OSRIsCompound(source.srs) ? OSRClone(source.srs) : nullptr};
        if (horizontal.srs && OSRStripVertical(horizontal.srs) == OGRERR_NONE) {
            // The heights are then taken as they are, and that is told.
            const char *vertical = OSRGetAttrValue(source.srs, "COMPD_CS|VERT_CS", 0);
            g->m_warning = std::string("the vertical datum") + (vertical ? std::string(" of ") + vertical : std::string()) +
                           " cannot be reached (PROJ lacks what it needs, a geoid grid say): the heights were taken as "
                           "they are, above the ellipsoid";
            if (!connect(horizontal.srs, false)) connect(horizontal.srs, true);
        } else {
            connect(source.srs, true);
        }
    }
    if (!g->m_to_ecef || !g->m_to_geodetic)
        return make_error(errors.describe("cannot transform " + what + " to the globe"));
    // Name and id come from the source system as given, even when only its horizontal part was
    // connected.
    const char *name = OSRGetName(source.srs);
    g->m_name = name ? name : "";
    const char *authority = OSRGetAuthorityName(source.srs, nullptr);
    const char *code = OSRGetAuthorityCode(source.srs, nullptr);
    if (authority && code) g->m_id = std::string(authority) + ":" + code;
    return std::unique_ptr<Georeference>(std::move(g));
}

GdalGeoreference::~GdalGeoreference() {
    if (m_to_ecef) OCTDestroyCoordinateTransformation(m_to_ecef);
    if (m_to_geodetic) OCTDestroyCoordinateTransformation(m_to_geodetic);
}

Status GdalGeoreference::set_frame_at(const Point &point) {
    double x = point.x, y = point.y, z = point.z;
    // With the axis order set at creation, x and y come back as longitude and latitude and z as
    // height, the order enu_to_ecef takes.
    if (!OCTTransform(m_to_geodetic, 1, &x, &y, &z))
        return make_error("cannot transform the first point to longitude and latitude");
    use_frame(enu_to_ecef(x, y, z));
    return {};
}

void GdalGeoreference::use_frame(const Matrix4 &frame) {
    m_frame = frame;
    m_have_frame = true;
}

Status GdalGeoreference::apply(std::vector<Point> &points) {
    if (points.empty()) return {};
    // An object with no frame takes the first point of its first batch, so objects meant to share
    // a frame need use_frame or set_frame_at before their first apply.
    if (!m_have_frame) TRY(set_frame_at(points[0]));
    const std::size_t n = points.size();
    m_x.resize(n);
    m_y.resize(n);
    m_z.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        m_x[i] = points[i].x;
        m_y[i] = points[i].y;
        m_z[i] = points[i].z;
    }
    // OCTTransformEx fills one success flag per point rather than failing the whole batch.
    std::vector<int> ok(n, 0);
    OCTTransformEx(m_to_ecef, static_cast<int>(n), m_x.data(), m_y.data(),
                   m_z.data(), ok.data());
    for (std::size_t i = 0; i < n; ++i) {
        // The loop stops at the first failed point; points before it are already in the frame, the
        // rest still in source coordinates.
        if (!ok[i]) return make_error("a point lies outside the coordinate system's area and cannot be placed");
        const Vec3 local = ecef_to_enu(m_frame, {m_x[i], m_y[i], m_z[i]});
        points[i].x = local[0];
        points[i].y = local[1];
        points[i].z = local[2];
    }
    return {};
}

}  // namespace vaxo::engine
