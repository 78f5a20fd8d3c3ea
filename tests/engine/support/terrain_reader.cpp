/*
 * Builds GeoTIFF DEMs with GDAL from a function of pixel-centre coordinates and converts lon/lat
 * into a DEM's system for expected heights. It also decodes terrain tiles without the engine's
 * readers. terrain_tile reads a tile from the z/x/y.terrain layout and inflates it when it carries
 * the gzip signature. heightmap_heights and read_quantized_mesh turn the bytes into heights,
 * vertices, triangles and edge lists, reporting malformed input through an empty result or an
 * error string.
 */
#include "support/terrain_reader.h"

#include <zlib.h>

#include <cstring>

#include <ogr_srs_api.h>

#include "support/run_engine.h"

namespace engine_test {

fs::path write_dem(const fs::path &path, const DemSpec &spec) {
    GDALAllRegister();
    // GDAL takes creation options as a null-terminated array of C strings; these point into spec's
    // strings, which outlive the call.
    std::vector<const char *> options;
    for (const auto &o : spec.creation_options) options.push_back(o.c_str());
    options.push_back(nullptr);
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), spec.width, spec.height, 1, spec.type,
                                 const_cast<char **>(options.data()));
    // An empty path tells the caller that the DEM could not be created or written.
    if (!ds) return {};
    double gt[6];
    std::memcpy(gt, spec.geotransform, sizeof gt);
    GDALSetGeoTransform(ds, gt);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, spec.epsg);
    GDALSetSpatialRef(ds, srs);
    OSRDestroySpatialReference(srs);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    // Scale, offset and nodata are only band metadata; the values written below are the stored
    // values exactly as spec.stored returns them.
    if (spec.scale) GDALSetRasterScale(band, *spec.scale);
    if (spec.offset) GDALSetRasterOffset(band, *spec.offset);
    if (spec.nodata) GDALSetRasterNoDataValue(band, *spec.nodata);
    if (spec.stored) {
        std::vector<double> row(spec.width);
        for (int r = 0; r < spec.height; ++r) {
            for (int c = 0; c < spec.width; ++c)
                row[c] = spec.stored(gt[0] + (c + 0.5) * gt[1] + (r + 0.5) * gt[2], gt[3] + (c + 0.5) * gt[4] + (r + 0.5) * gt[5]);
            // Rows are handed over as doubles, and GDAL converts them to the band's type.
            if (GDALRasterIO(band, GF_Write, 0, r, spec.width, 1, row.data(), spec.width, 1, GDT_Float64, 0, 0) != CE_None) {
                GDALClose(ds);
                return {};
            }
        }
    }
    GDALClose(ds);
    return path;
}

LonLatTo::LonLatTo(int epsg) {
    OGRSpatialReferenceH lonlat = OSRNewSpatialReference(nullptr), target = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(lonlat, 4326);
    OSRImportFromEPSG(target, epsg);
    // Traditional GIS order makes both systems take x first, so lon goes in x and lat in y
    // whatever axis order the EPSG definition declares.
    OSRSetAxisMappingStrategy(lonlat, OAMS_TRADITIONAL_GIS_ORDER);
    OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
    m_transform = OCTNewCoordinateTransformation(lonlat, target);
    OSRDestroySpatialReference(lonlat);
    OSRDestroySpatialReference(target);
}

LonLatTo::~LonLatTo() {
    if (m_transform) OCTDestroyCoordinateTransformation(static_cast<OGRCoordinateTransformationH>(m_transform));
}

bool LonLatTo::operator()(double lon, double lat, double &x, double &y) const {
    // x and y start as lon and lat because the transformation works in place; the result is false
    // when no transformation was built or the point failed.
    x = lon, y = lat;
    return m_transform && OCTTransform(static_cast<OGRCoordinateTransformationH>(m_transform), 1, &x, &y, nullptr);
}

std::string gunzip(const std::string &data) {
    z_stream s{};
    // Window bits of 15 + 32 let zlib detect a gzip or zlib header by itself.
    inflateInit2(&s, 15 + 32);
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // The buffer starts at 1 MiB and doubles whenever inflate has filled it.
        if (s.total_out == out.size()) out.resize(out.size() * 2);
        s.next_out = reinterpret_cast<Bytef *>(out.data() + s.total_out);
        s.avail_out = static_cast<uInt>(out.size() - s.total_out);
        rc = inflate(&s, Z_NO_FLUSH);
    }
    out.resize(s.total_out);
    inflateEnd(&s);
    // Anything but a clean end of stream, such as truncated or corrupt input, gives an empty
    // string.
    return rc == Z_STREAM_END ? out : std::string();
}

std::vector<double> heightmap_heights(const std::string &tile, int n) {
    std::vector<double> heights;
    // A heightmap-1.0 tile holds n x n little-endian 16-bit samples followed by two more bytes;
    // any other size gives no heights.
    if (tile.size() != static_cast<std::size_t>(n) * n * 2 + 2) return heights;
    for (int i = 0; i < n * n; ++i) {
        const auto lo = static_cast<unsigned char>(tile[i * 2]), hi = static_cast<unsigned char>(tile[i * 2 + 1]);
        // Each sample counts fifths of a metre above -1000 m: 5000 gives 0 m and 6000 gives 200 m.
        heights.push_back((lo | (hi << 8)) / 5.0 - 1000.0);
    }
    return heights;
}

namespace {

// Reads fixed-size values in host byte order from a string it borrows, which must outlive it; a
// read that would pass the end fails and leaves the position unchanged.
class Cursor {
public:
    explicit Cursor(const std::string &bytes) : m_bytes(bytes) {}
    template <typename T>
    bool read(T &value) {
        if (m_at + sizeof(T) > m_bytes.size()) return false;
        std::memcpy(&value, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return true;
    }
    // Rounds the position up to a multiple: at 10, align(4) moves to 12, while at 12 it stays.
    void align(std::size_t to) { m_at = (m_at + to - 1) / to * to; }
    bool at_end() const { return m_at == m_bytes.size(); }

private:
    const std::string &m_bytes;
    std::size_t m_at = 0;
};

}  // namespace

QuantizedMesh read_quantized_mesh(const std::string &bytes) {
    QuantizedMesh m;
    Cursor in(bytes);
    bool ok = true;
    for (double &c : m.centre) ok = ok && in.read(c);
    ok = ok && in.read(m.lowest) && in.read(m.highest);
    for (double &c : m.sphere) ok = ok && in.read(c);
    for (double &c : m.horizon) ok = ok && in.read(c);
    std::uint32_t count = 0;
    // The comma expression sets the error and returns m with whatever was decoded so far.
    if (!ok || !in.read(count)) return m.error = "header cut short", m;
    // The u, v and height lists come one after another, each count entries long and each decoded
    // the same way.
    std::vector<int> *lists[3] = {&m.u, &m.v, nullptr};
    std::vector<int> h;
    lists[2] = &h;
    for (auto *list : lists) {
        int value = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint16_t zz = 0;
            if (!in.read(zz)) return m.error = "vertices cut short", m;
            // Each entry is a zig-zag delta from the previous value: zz 4 adds 2 and zz 3 adds -2,
            // so 4 then 3 give 2 then 0.
            value += (zz >> 1) ^ (-(zz & 1));
            if (value < 0 || value > 32767) return m.error = "vertex coordinate beyond 0..32767", m;
            list->push_back(value);
        }
    }
    // Quantized heights map linearly between the header's lowest and highest: 0 gives lowest and
    // 32767 gives highest.
    for (int q : h) m.heights.push_back(m.lowest + (m.highest - m.lowest) * q / 32767.0);
    // With more than 65536 vertices, indices are 32-bit and the triangle count is aligned to 4
    // bytes; otherwise they are 16-bit with no padding.
    const bool wide = count > 65536;
    const auto index = [&](std::uint32_t &value) {
        if (wide) return in.read(value);
        std::uint16_t small = 0;
        const bool read = in.read(small);
        value = small;
        return read;
    };
    if (wide) in.align(4);
    std::uint32_t triangles = 0;
    if (!in.read(triangles)) return m.error = "triangle count cut short", m;
    std::uint32_t highest = 0;
    // High-water-mark decoding: each code counts back from the next new vertex, and 0 introduces
    // it. Codes 0, 0, 0 give 0, 1, 2, and a following 1 gives 2.
    for (std::uint32_t i = 0; i < triangles * 3; ++i) {
        std::uint32_t code = 0;
        if (!index(code)) return m.error = "indices cut short", m;
        if (code > highest) return m.error = "index beyond the high-water mark", m;
        m.triangles.push_back(highest - code);
        if (code == 0) ++highest;
    }
    // highest ends at the number of vertices the triangles introduced, so every vertex must be
    // named by some triangle.
    if (highest != count) return m.error = "vertices the triangles never name", m;
    // Four edge lists follow, in west, south, east, north order; each is a 32-bit count, then
    // indices of the same width as the triangle indices.
    for (auto &edge : m.edges) {
        std::uint32_t n = 0;
        if (!in.read(n)) return m.error = "edge cut short", m;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t e = 0;
            if (!index(e) || e >= count) return m.error = "edge index out of range", m;
            edge.push_back(e);
        }
    }
    // No extensions are expected, so any byte left over is reported.
    if (!in.at_end()) m.error = "bytes after the edges (extensions were not asked for)";
    return m;
}

std::string terrain_tile(const fs::path &output, int z, int x, int y) {
    const std::string bytes = read_file(output / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".terrain"));
    // Only gzip-compressed tiles are inflated; other files come back as read, and a missing tile
    // comes back as an empty string.
    if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B)
        return gunzip(bytes);
    return bytes;
}

}  // namespace engine_test
