#include "engine/pointcloud/georeference.h"

#include <ogr_srs_api.h>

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

    OGRCoordinateTransformationH m_to_ecef = nullptr;
    OGRCoordinateTransformationH m_to_geodetic = nullptr;

private:
    bool m_have_frame = false;
    Matrix4 m_frame{};
    std::vector<double> m_x, m_y, m_z;
};

OGRSpatialReferenceH srs_from_epsg(int epsg) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    if (OSRImportFromEPSG(srs, epsg) != OGRERR_NONE) {
        OSRDestroySpatialReference(srs);
        return nullptr;
    }
    OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    return srs;
}

}  // namespace

Result<std::unique_ptr<Georeference>> make_georeference(int epsg) {
    ensure_gdal_registered();
    GdalErrorScope errors;
    OGRSpatialReferenceH source = srs_from_epsg(epsg);
    if (!source) return make_error("parameter src_epsg names no known coordinate system: EPSG:" + std::to_string(epsg));
    OGRSpatialReferenceH ecef = srs_from_epsg(4978);
    OGRSpatialReferenceH geodetic = srs_from_epsg(4979);
    auto g = std::make_unique<GdalGeoreference>();
    if (ecef && geodetic) {
        g->m_to_ecef = OCTNewCoordinateTransformation(source, ecef);
        g->m_to_geodetic = OCTNewCoordinateTransformation(source, geodetic);
    }
    OSRDestroySpatialReference(source);
    if (ecef) OSRDestroySpatialReference(ecef);
    if (geodetic) OSRDestroySpatialReference(geodetic);
    if (!g->m_to_ecef || !g->m_to_geodetic)
        return make_error(errors.describe("cannot transform EPSG:" + std::to_string(epsg) + " to the globe"));
    return std::unique_ptr<Georeference>(std::move(g));
}

GdalGeoreference::~GdalGeoreference() {
    if (m_to_ecef) OCTDestroyCoordinateTransformation(m_to_ecef);
    if (m_to_geodetic) OCTDestroyCoordinateTransformation(m_to_geodetic);
}

Status GdalGeoreference::set_frame_at(const Point &point) {
    double x = point.x, y = point.y, z = point.z;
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
    std::vector<int> ok(n, 0);
    OCTTransformEx(m_to_ecef, static_cast<int>(n), m_x.data(), m_y.data(),
                   m_z.data(), ok.data());
    for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i]) return make_error("a point lies outside the coordinate system's area and cannot be placed");
        const Vec3 local = ecef_to_enu(m_frame, {m_x[i], m_y[i], m_z[i]});
        points[i].x = local[0];
        points[i].y = local[1];
        points[i].z = local[2];
    }
    return {};
}

}  // namespace vaxo::engine
