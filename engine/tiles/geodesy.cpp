/*
 * Converts WGS84 geodetic positions to Earth-centred Earth-fixed coordinates. It builds the
 * column-major ENU-to-ECEF transform, with its origin placed by geodetic_to_ecef, and applies that
 * transform's inverse in ecef_to_enu.
 */
#include "engine/tiles/geodesy.h"

#include <cmath>
#include <numbers>

namespace vaxo::engine {

namespace {
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
// The first eccentricity squared, from the flattening.
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kRad = std::numbers::pi / 180.0;
}  // namespace

Vec3 geodetic_to_ecef(double lon_deg, double lat_deg, double height) {
    const double lon = lon_deg * kRad, lat = lat_deg * kRad;
    // The prime vertical radius of curvature at this latitude; the z term scales it by 1 - e2 for
    // the ellipsoid's flattening.
    const double n = kA / std::sqrt(1.0 - kE2 * std::sin(lat) * std::sin(lat));
    return {(n + height) * std::cos(lat) * std::cos(lon), (n + height) * std::cos(lat) * std::sin(lon),
            (n * (1.0 - kE2) + height) * std::sin(lat)};
}

Matrix4 enu_to_ecef(double lon_deg, double lat_deg, double height) {
    const double lon = lon_deg * kRad, lat = lat_deg * kRad;
    const double sl = std::sin(lon), cl = std::cos(lon), sp = std::sin(lat), cp = std::cos(lat);
    const Vec3 origin = geodetic_to_ecef(lon_deg, lat_deg, height);
    // Each line written here is one column of the matrix: the east, north and up unit vectors,
    // then the origin as the translation in elements 12 to 14.
    return {-sl,      cl,      0.0,     0.0,   // east
            -sp * cl, -sp * sl, cp,     0.0,   // north
            cp * cl,  cp * sl, sp,      0.0,   // up
            origin[0], origin[1], origin[2], 1.0};
}

Vec3 ecef_to_enu(const Matrix4 &m, const Vec3 &p) {
    // The translation is taken off first; each result is then the dot product with the east, north
    // or up column.
    const Vec3 d = {p[0] - m[12], p[1] - m[13], p[2] - m[14]};
    // The rotation is orthonormal: its inverse is its transpose.
    return {d[0] * m[0] + d[1] * m[1] + d[2] * m[2], d[0] * m[4] + d[1] * m[5] + d[2] * m[6],
            d[0] * m[8] + d[1] * m[9] + d[2] * m[10]};
}

}  // namespace vaxo::engine
