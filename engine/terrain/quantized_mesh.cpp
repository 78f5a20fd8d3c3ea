/*
 * Builds a quantized-mesh tile from a TIN whose vertices index an n x n height grid. It first
 * turns every triangle counter-clockwise and renumbers the vertices in the order the triangles
 * first use them. Then it quantizes u, v and height to 0..32767 and finds, in Earth-centred
 * coordinates, the box centre, the bounding sphere and the horizon occlusion point. Last it writes
 * the header, the zig-zag delta vertex arrays, the high-water-mark indices and the four edge
 * lists, in that order. The helpers in the anonymous namespace do the byte packing and the
 * ellipsoid arithmetic.
 */
#include "engine/terrain/quantized_mesh.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/tiles/geodesy.h"

namespace vaxo::engine {

namespace {

// The top of every quantized axis, so u, v and height each fit in 15 bits.
constexpr int kMaxCoordinate = 32767;
// The ellipsoid's equatorial and polar radii; dividing by them maps the ellipsoid onto the unit
// sphere.
constexpr double kRadiusA = 6378137.0, kRadiusB = 6356752.3142451793;

template <typename T>
void put(std::string &out, T value) {
    // Copies the value's bytes as they lie in memory, so the output takes the host's byte order.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Maps small signed deltas to small unsigned codes: 0 to 0, -1 to 1, 1 to 2, -2 to 3.
std::uint16_t zigzag(int value) { return static_cast<std::uint16_t>((value << 1) ^ (value >> 31)); }

Vec3 scaled(const Vec3 &p) { return {p[0] / kRadiusA, p[1] / kRadiusA, p[2] / kRadiusB}; }
double dot(const Vec3 &a, const Vec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const Vec3 &a) { return std::sqrt(dot(a, a)); }

// The point in the ellipsoid's scaled space, along the direction of the tile's centre, from which
// every vertex is beyond the horizon once it is (Cesium's EllipsoidalOccluder).
Vec3 horizon_occlusion_point(const std::vector<Vec3> &points, const Vec3 &centre) {
    // The unit direction from the Earth's centre toward the tile's centre, in scaled space.
    Vec3 direction = scaled(centre);
    const double norm = length(direction);
    for (double &v : direction) v /= norm;
    double magnitude = 0;
    for (const Vec3 &p : points) {
        const Vec3 s = scaled(p);
        // A point inside the unit sphere is counted as lying on it, so its sin_beta becomes 0
        // rather than the square root of a negative.
        const double squared = std::max(1.0, dot(s, s)), size = std::sqrt(squared);
        const double l = length(s);
        const Vec3 d{s[0] / l, s[1] / l, s[2] / l};
        const double cos_alpha = dot(d, direction);
        const Vec3 cross{d[1] * direction[2] - d[2] * direction[1], d[2] * direction[0] - d[0] * direction[2],
                         d[0] * direction[1] - d[1] * direction[0]};
        const double sin_alpha = length(cross);
        // Beta is the half-angle of the cone of lines from the Earth's centre that graze the unit
        // sphere as seen from the point, so cos_beta = 1 / |s|.
        const double cos_beta = 1.0 / size, sin_beta = std::sqrt(squared - 1.0) * cos_beta;
        // This is cos(alpha + beta), and 1 / cos(alpha + beta) is the distance along the direction
        // at which this point drops to the horizon; the largest such distance over all points is
        // kept.
        const double denominator = cos_alpha * cos_beta - sin_alpha * sin_beta;
        // A tile wider than the horizon allows (the first levels): a point so far out that only a
        // view from well behind the globe loses it.
        magnitude = std::max(magnitude, denominator > 0 ? 1.0 / denominator : 1e6);
    }
    return {direction[0] * magnitude, direction[1] * magnitude, direction[2] * magnitude};
}

}  // namespace

std::string quantized_mesh_tile(const TinMesh &mesh, const std::vector<double> &heights, int n, double west, double south,
                                double size) {
    // Counter-clockwise seen from above (east along the columns, north against the rows).
    std::vector<std::uint32_t> corners = mesh.triangles;
    // Column number, growing east.
    const auto east = [&](std::uint32_t i) { return static_cast<long long>(mesh.vertices[i] % n); };
    // Rows run north to south, so the row is flipped to make a northing.
    const auto north = [&](std::uint32_t i) { return static_cast<long long>(n - 1 - mesh.vertices[i] / n); };
    for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
        const std::uint32_t a = corners[t], b = corners[t + 1], c = corners[t + 2];
        // This is the z of the cross product of (b - a) and (c - a). For a = (0,0), b = (0,1), c =
        // (1,0), it gives 0*0 - 1*1 = -1, which is clockwise, so the last two corners are swapped.
        if ((east(b) - east(a)) * (north(c) - north(a)) - (north(b) - north(a)) * (east(c) - east(a)) < 0)
            std::swap(corners[t + 1], corners[t + 2]);
    }
    // Vertices in the order the triangles first name them, as high-water-mark coding needs.
    std::vector<std::uint32_t> order(mesh.vertices.size(), UINT32_MAX), vertices, triangles;
    triangles.reserve(corners.size());
    for (std::uint32_t c : corners) {
        // The first use of a mesh vertex gives it the next new index. Every triangle index is
        // therefore either one already seen or exactly the next one, and the high-water mark below
        // never wraps.
        if (order[c] == UINT32_MAX) {
            order[c] = static_cast<std::uint32_t>(vertices.size());
            vertices.push_back(mesh.vertices[c]);
        }
        triangles.push_back(order[c]);
    }
    const std::size_t count = vertices.size();
    std::vector<int> u(count), v(count), h(count);
    double lowest = 1e300, highest = -1e300;
    // The height range covers only the vertices the triangles use.
    for (std::uint32_t grid : vertices) lowest = std::min(lowest, heights[grid]), highest = std::max(highest, heights[grid]);
    const double range = highest - lowest;
    std::vector<Vec3> ecef(count);
    Vec3 min{1e300, 1e300, 1e300}, max{-1e300, -1e300, -1e300};
    for (std::size_t i = 0; i < count; ++i) {
        const int col = static_cast<int>(vertices[i] % n), row = static_cast<int>(vertices[i] / n);
        // Example: with n = 65, column 32 gives 32 * 32767 / 64 = 16383.5, which rounds to 16384.
        u[i] = static_cast<int>(std::lround(static_cast<double>(col) * kMaxCoordinate / (n - 1)));
        v[i] = static_cast<int>(std::lround(static_cast<double>(n - 1 - row) * kMaxCoordinate / (n - 1)));
        const double height = heights[vertices[i]];
        // Heights are quantized against the tile's own lowest and highest. A flat tile, where the
        // range is 0, writes every height as 0.
        h[i] = range > 0 ? static_cast<int>(std::lround((height - lowest) / range * kMaxCoordinate)) : 0;
        // The vertex's longitude and latitude inside the tile's square, with its height.
        ecef[i] = geodetic_to_ecef(west + size * col / (n - 1), south + size * (n - 1 - row) / (n - 1), height);
        for (int k = 0; k < 3; ++k) min[k] = std::min(min[k], ecef[i][k]), max[k] = std::max(max[k], ecef[i][k]);
    }

    // The centre is the midpoint of the bounding box, not the mean of the vertices, and the radius
    // is the farthest vertex from it.
    const Vec3 centre{(min[0] + max[0]) / 2, (min[1] + max[1]) / 2, (min[2] + max[2]) / 2};
    double radius = 0;
    for (const Vec3 &p : ecef) radius = std::max(radius, std::hypot(p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]));
    const Vec3 occlusion = horizon_occlusion_point(ecef, centre);

    std::string out;
    // 88 header bytes: 3 doubles of centre, 2 floats of height range, 4 doubles of sphere and 3
    // doubles of occlusion point.
    out.reserve(88 + count * 6 + triangles.size() * 4 + 64);
    for (double c : centre) put(out, c);
    put(out, static_cast<float>(lowest));
    put(out, static_cast<float>(highest));
    // The centre is written a second time as the bounding sphere's centre.
    for (double c : centre) put(out, c);
    put(out, radius);
    for (double c : occlusion) put(out, c);

    put(out, static_cast<std::uint32_t>(count));
    // The u, v and height arrays are written one after another. Each value is a zig-zag code of
    // its difference from the one before it, and each array starts from 0.
    for (const std::vector<int> *values : {&u, &v, &h}) {
        int previous = 0;
        for (int value : *values) {
            put(out, zigzag(value - previous));
            previous = value;
        }
    }
    // Indices are 16-bit while every vertex index fits in 0..65535. The edge lists below use the
    // same width.
    const bool wide = count > 65536;
    const auto index = [&](std::uint32_t i) {
        if (wide) put(out, i);
        else put(out, static_cast<std::uint16_t>(i));
    };
    if (wide)
        while (out.size() % 4 != 0) out.push_back('\0');
    put(out, static_cast<std::uint32_t>(triangles.size() / 3));
    std::uint32_t highest_index = 0;
    for (std::uint32_t i : triangles) {
        // A vertex used for the first time equals the mark, so it codes as 0 and raises the mark.
        // For example, triangles 0,1,2 then 0,2,3 code as 0,0,0 then 3,1,0.
        const std::uint32_t code = highest_index - i;
        index(code);
        if (code == 0) ++highest_index;
    }
    // The edges' vertices, each edge in order along it: west and east from south to north, south
    // and north from west to east.
    const auto edge = [&](auto on_edge, const std::vector<int> &along) {
        // Finds the vertices that lie on one edge, sorts them by their coordinate along it, and
        // writes the count and then plain indices with no delta coding.
        std::vector<std::uint32_t> list;
        for (std::uint32_t i = 0; i < count; ++i)
            if (on_edge(i)) list.push_back(i);
        std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) { return along[a] < along[b]; });
        put(out, static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t i : list) index(i);
    };
    // The edges go west, south, east, north, with u = 0 and v = 0 marking west and south.
    edge([&](std::uint32_t i) { return u[i] == 0; }, v);
    edge([&](std::uint32_t i) { return v[i] == 0; }, u);
    edge([&](std::uint32_t i) { return u[i] == kMaxCoordinate; }, v);
    edge([&](std::uint32_t i) { return v[i] == kMaxCoordinate; }, u);
    return out;
}

}  // namespace vaxo::engine
