/*
 * Builds a little-endian TIFF in memory that holds one 8-bit pixel plus the GeoKey directory,
 * doubles and ASCII of a SourceCrs, registers it as a GDAL in-memory file under a unique name,
 * opens it with the GTiff driver alone and clones the spatial reference GDAL reports. TinyTiff
 * lays its entries out in the order they were added, so callers add them in ascending tag order.
 * The in-memory file is unlinked before returning, whether or not a system was found.
 */
#include "engine/pointcloud/geokeys_srs.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>

namespace vaxo::engine {

namespace {

// A little-endian baseline TIFF of one 8-bit pixel with the GeoKey tags added.
class TinyTiff {
public:
    // The value bytes are copied; count is the number of values of the given type, and the byte
    // size decides placement: up to four bytes go inline in the entry, more go after the
    // directory.
    void add(std::uint16_t tag, std::uint16_t type, std::uint32_t count, const void *data, std::size_t bytes) {
        m_entries.push_back({tag, type, count, std::string(static_cast<const char *>(data), bytes)});
    }
    void add_short(std::uint16_t tag, std::uint16_t value) { add(tag, 3, 1, &value, 2); }

    // With 12 entries the directory takes 2 + 144 + 4 = 150 bytes, so the first out-of-line value
    // starts at 8 + 150 = 158; the last four directory bytes stay zero, ending the chain of
    // directories.
    std::string bytes() const {
        // Header, directory, then every value longer than four bytes.
        const std::size_t dir_bytes = 2 + 12 * m_entries.size() + 4;
        std::string out(8 + dir_bytes, '\0');
        std::memcpy(out.data(), "II*\0", 4);
        put32(out, 4, 8);
        put16(out, 8, static_cast<std::uint16_t>(m_entries.size()));
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const Entry &e = m_entries[i];
            const std::size_t at = 10 + 12 * i;
            put16(out, at, e.tag);
            put16(out, at + 2, e.type);
            put32(out, at + 4, e.count);
            // Short values sit left-aligned in the entry's four-byte field; the rest keeps the
            // zero fill from the constructor.
            if (e.data.size() <= 4) {
                std::memcpy(out.data() + at + 8, e.data.data(), e.data.size());
            } else {
                // Out-of-line values start on an even offset, padded with one zero byte when the
                // string so far has odd length.
                if (out.size() % 2) out.push_back('\0');
                put32(out, at + 8, static_cast<std::uint32_t>(out.size()));
                out += e.data;
            }
        }
        return out;
    }

private:
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::string data;
    };
    static void put16(std::string &s, std::size_t at, std::uint16_t v) { std::memcpy(s.data() + at, &v, 2); }
    static void put32(std::string &s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
    std::vector<Entry> m_entries;
};

// Each call takes its own number, so calls running at once on several threads use different
// in-memory file names.
std::atomic<unsigned> g_serial{0};

}  // namespace

OGRSpatialReferenceH srs_from_geokeys(const SourceCrs &crs) {
    if (crs.geo_keys.empty()) return nullptr;
    // The pixel lies in the eight bytes of the header's end; the directory needs tags in order.
    TinyTiff tiff;
    const std::uint32_t one = 1, pixel_at = 0;
    tiff.add_short(256, 1);
    tiff.add_short(257, 1);
    tiff.add_short(258, 8);
    tiff.add_short(259, 1);
    tiff.add_short(262, 1);
    tiff.add(273, 4, 1, &pixel_at, 4);
    tiff.add_short(277, 1);
    tiff.add_short(278, 1);
    tiff.add(279, 4, 1, &one, 4);
    const double scale[3] = {1, 1, 0}, tie[6] = {0, 0, 0, 0, 0, 0};
    tiff.add(33550, 12, 3, scale, sizeof scale);
    tiff.add(33922, 12, 6, tie, sizeof tie);
    // GeoKeys are 16-bit values: the count is the number of shorts and the byte size twice that.
    tiff.add(34735, 3, static_cast<std::uint32_t>(crs.geo_keys.size()), crs.geo_keys.data(), crs.geo_keys.size() * 2);
    if (!crs.geo_doubles.empty())
        tiff.add(34736, 12, static_cast<std::uint32_t>(crs.geo_doubles.size()), crs.geo_doubles.data(), crs.geo_doubles.size() * 8);
    if (!crs.geo_ascii.empty()) {
        std::string ascii = crs.geo_ascii;
        // The ASCII value is stored with a terminating zero, which the entry's count includes.
        if (ascii.back() != '\0') ascii.push_back('\0');
        tiff.add(34737, 2, static_cast<std::uint32_t>(ascii.size()), ascii.data(), ascii.size());
    }
    const std::string bytes = tiff.bytes();
    const std::string name = "/vsimem/vaxo-geokeys-" + std::to_string(g_serial++) + ".tif";
    // FALSE leaves the buffer owned by bytes, which lives until the function returns; closing the
    // handle keeps the file under its name until VSIUnlink.
    VSILFILE *file = VSIFileFromMemBuffer(name.c_str(), reinterpret_cast<GByte *>(const_cast<char *>(bytes.data())),
                                          bytes.size(), FALSE);
    if (!file) return nullptr;
    VSIFCloseL(file);
    // The vertical system too, when the keys give one: its unit is the unit of the heights.
    CPLSetThreadLocalConfigOption("GTIFF_REPORT_COMPD_CS", "YES");
    const char *const drivers[] = {"GTiff", nullptr};
    // The option is set for this thread only and cleared right after the open, so other opens are
    // not affected.
    GDALDatasetH ds = GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    CPLSetThreadLocalConfigOption("GTIFF_REPORT_COMPD_CS", nullptr);
    OGRSpatialReferenceH srs = nullptr;
    if (ds) {
        // The reference belongs to the dataset, hence the clone before GDALClose.
        if (OGRSpatialReferenceH found = GDALGetSpatialRef(ds)) srs = OSRClone(found);
        GDALClose(ds);
    }
    VSIUnlink(name.c_str());
    return srs;
}

}  // namespace vaxo::engine
