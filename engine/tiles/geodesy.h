#pragma once
// WGS84 geodesy for placing tilesets on the globe.

#include <array>

namespace vaxo::engine {

using Vec3 = std::array<double, 3>;
using Matrix4 = std::array<double, 16>;  // column-major, as 3D Tiles stores transforms

Vec3 geodetic_to_ecef(double lon_deg, double lat_deg, double height);

// Transform from the east-north-up frame at (lon, lat, height) to Earth-centred Earth-fixed.
Matrix4 enu_to_ecef(double lon_deg, double lat_deg, double height);

// Applies the inverse of an ENU->ECEF transform (a rotation and a translation) to an ECEF point.
Vec3 ecef_to_enu(const Matrix4 &enu_to_ecef_transform, const Vec3 &ecef);

}  // namespace vaxo::engine
