/*
 * Builds the on-disk inputs that the engine tests read. A textured box written as OBJ is exported
 * by assimp to GLB, glTF and FBX. Three city points written as GeoJSON are converted by GDAL to
 * Shapefile, KML, KMZ and FileGDB, and also written as CSV. A seeded random point cloud can be
 * written as CSV or as a LAS file assembled byte by byte. make_vector_fixture must write the
 * GeoJSON before calling translate, because every converted format is derived from it.
 */
#include "support/fixtures.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gdal.h>
#include <gdal_utils.h>
#include <ogr_api.h>

namespace engine_test {

// Every vector format is built from these three entries, so the GeoJSON, the converted files and
// the CSV all carry the same features in the same order.
const std::array<PlacePoint, 3> kPlaces = {{{"北京", 116.4074, 39.9042, 21540000},
                                             {"上海", 121.4737, 31.2304, 24870000},
                                             {"广州", 113.2644, 23.1291, 18680000}}};

namespace {

// Writes a 4×4 three-band raster into an in-memory dataset, then copies it to PNG; GDALAllRegister
// must run before any driver lookup.
void write_png(const fs::path &path) {
    GDALAllRegister();
    GDALDriverH mem = GDALGetDriverByName("MEM");
    GDALDatasetH src = GDALCreate(mem, "", 4, 4, 3, GDT_Byte, nullptr);
    unsigned char pixels[16];
    for (int band = 1; band <= 3; ++band) {
        // The value wraps through the mask: band 1 gives 60 at i=0 and (240+60)&0xFF = 44 at i=15.
        for (int i = 0; i < 16; ++i) pixels[i] = static_cast<unsigned char>((i * 16 + band * 60) & 0xFF);
        if (GDALRasterIO(GDALGetRasterBand(src, band), GF_Write, 0, 0, 4, 4, pixels, 4, 4, GDT_Byte, 0, 0) != CE_None)
            throw std::runtime_error("cannot write the texture fixture");
    }
    GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), path.c_str(), src, FALSE, nullptr, nullptr, nullptr);
    GDALClose(png);
    GDALClose(src);
}

void export_with_assimp(const fs::path &obj, const fs::path &out, const char *format_id) {
    Assimp::Importer importer;
    // Triangulation splits the box's quads, and embedding puts box.png inside the scene so the
    // exported files carry the texture.
    const aiScene *scene = importer.ReadFile(obj.string(), aiProcess_Triangulate | aiProcess_EmbedTextures);
    if (!scene) throw std::runtime_error(importer.GetErrorString());
    Assimp::Exporter exporter;
    if (exporter.Export(scene, format_id, out.string()) != AI_SUCCESS)
        throw std::runtime_error(exporter.GetErrorString());
}

}  // namespace

// args is taken by value so that data() yields the writable char pointers the option parser
// expects; the trailing nullptr ends the list.
void translate(const fs::path &src, const fs::path &dst, std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GDALAllRegister();
    GDALDatasetH in = GDALOpenEx(src.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    GDALVectorTranslateOptions *options = GDALVectorTranslateOptionsNew(argv.data(), nullptr);
    GDALDatasetH out = GDALVectorTranslate(dst.c_str(), nullptr, 1, &in, options, nullptr);
    GDALVectorTranslateOptionsFree(options);
    // Options are freed before the throw, so a failed translation does not leak them.
    if (!out) throw std::runtime_error("fixture translation failed: " + dst.string());
    GDALClose(out);
    GDALClose(in);
}

namespace {

// The caller must already have sized buf to cover at + n; bytes are copied in host byte order.
void put(std::vector<char> &buf, std::size_t at, const void *data, std::size_t n) { std::memcpy(buf.data() + at, data, n); }
template <typename T>
void put_value(std::vector<char> &buf, std::size_t at, T v) {
    put(buf, at, &v, sizeof v);
}

}  // namespace

ModelFixture make_model_fixture(const fs::path &dir) {
    fs::create_directories(dir);
    write_png(dir / "box.png");
    std::ofstream(dir / "box.mtl") << "newmtl skin\nKd 1 1 1\nmap_Kd box.png\n";
    std::ofstream obj(dir / "box.obj");
    obj << "mtllib box.mtl\nusemtl skin\n";
    // Bits 0, 1 and 2 of i choose the min or max corner for x, y and z, e.g. i=5 (binary 101)
    // gives (max x, min y, max z).
    const auto &a = kBoxMin, &b = kBoxMax;
    for (int i = 0; i < 8; ++i)
        obj << "v " << ((i & 1) ? b[0] : a[0]) << " " << ((i & 2) ? b[1] : a[1]) << " " << ((i & 4) ? b[2] : a[2]) << "\n";
    obj << "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";
    // One-based OBJ indices into those eight vertices, e.g. {1,3,4,2} is vertices 0,2,3,1, all
    // with bit 2 clear, which is the min-z face; each face maps its corners to vt 1–4 in order.
    const int faces[6][4] = {{1, 3, 4, 2}, {5, 6, 8, 7}, {1, 2, 6, 5}, {3, 7, 8, 4}, {1, 5, 7, 3}, {2, 4, 8, 6}};
    for (const auto &f : faces) obj << "f " << f[0] << "/1 " << f[1] << "/2 " << f[2] << "/3 " << f[3] << "/4\n";
    obj.close();

    ModelFixture fixture;
    fixture.obj = dir / "box.obj";
    fixture.glb = dir / "box-in.glb";
    fixture.gltf = dir / "gltf-in" / "box-in.gltf";
    fixture.fbx = dir / "box-in.fbx";
    fs::create_directories(fixture.gltf.parent_path());
    export_with_assimp(fixture.obj, fixture.glb, "glb2");
    export_with_assimp(fixture.obj, fixture.gltf, "gltf2");
    export_with_assimp(fixture.obj, fixture.fbx, "fbxa");
    return fixture;
}

fs::path write_gltf(const fs::path &dir, const std::string &name, const std::string &json, const std::string &bin) {
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".bin"), std::ios::binary) << bin;
    std::string text = json;
    const std::string marker = "@BIN@";
    // The JSON must contain "@BIN@"; only the first occurrence is replaced, e.g. name "tri" with a
    // 36-byte bin gives "uri":"tri.bin","byteLength":36.
    text.replace(text.find(marker), marker.size(), "\"uri\":\"" + name + ".bin\",\"byteLength\":" + std::to_string(bin.size()));
    std::ofstream(dir / (name + ".gltf")) << text;
    return dir / (name + ".gltf");
}

// Any unrecognised format name falls back to the CSV file.
fs::path VectorFixture::by_format(const std::string &format) const {
    if (format == "geojson") return geojson;
    if (format == "shp") return shp;
    if (format == "kml") return kml;
    if (format == "kmz") return kmz;
    if (format == "filegdb") return filegdb;
    return csv;
}

VectorFixture make_vector_fixture(const fs::path &dir) {
    GDALAllRegister();
    fs::create_directories(dir);
    VectorFixture f;
    f.geojson = dir / "places.geojson";
    {
        std::ofstream out(f.geojson);
        // Ten significant digits keep values such as 116.4074 exact, where the default six would
        // print 116.407.
        out.precision(10);
        out << R"({"type":"FeatureCollection","features":[)";
        for (std::size_t i = 0; i < kPlaces.size(); ++i) {
            const auto &p = kPlaces[i];
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"name":")" << p.name << R"(","population":)"
                << p.population << R"(},"geometry":{"type":"Point","coordinates":[)" << p.lon << "," << p.lat << "]}}";
        }
        out << "]}";
    }
    f.shp = dir / "shp" / "places.shp";
    fs::create_directories(f.shp.parent_path());
    // The Shapefile gets its own directory for its sidecar files, and the UTF-8 encoding option
    // keeps the non-ASCII names intact.
    translate(f.geojson, f.shp, {"-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8"});
    f.kml = dir / "places.kml";
    translate(f.geojson, f.kml, {"-f", "LIBKML"});
    f.kmz = dir / "places.kmz";
    translate(f.geojson, f.kmz, {"-f", "LIBKML"});
    f.filegdb = dir / "places.gdb";
    // The layer is renamed to "places" inside the geodatabase.
    translate(f.geojson, f.filegdb, {"-f", "OpenFileGDB", "-nln", "places"});
    f.csv = dir / "places.csv";
    {
        std::ofstream out(f.csv);
        out.precision(10);
        out << "name,lon,lat,population\n";
        for (const auto &p : kPlaces) out << p.name << "," << p.lon << "," << p.lat << "," << p.population << "\n";
    }
    return f;
}

// Every third point (i % 3 == 0) is drawn around (70, 15, 5) with standard deviation 1.5; the rest
// are uniform in a 100×60×20 box, and the same seed always gives the same cloud.
std::vector<CloudPoint> make_cloud(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0, 100), uy(0, 60), uz(0, 20);
    std::normal_distribution<double> cluster(0, 1.5);
    std::uniform_int_distribution<int> channel(0, 255);
    std::vector<CloudPoint> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        CloudPoint p;
        if (i % 3 == 0) {
            p.x = 70 + cluster(rng);
            p.y = 15 + cluster(rng);
            p.z = 5 + cluster(rng);
        } else {
            p.x = ux(rng);
            p.y = uy(rng);
            p.z = uz(rng);
        }
        // LAS stores millimetres here; keep csv and LAS inputs identical.
        p.x = std::round(p.x * 1000) / 1000;
        // Rounding to thousandths, e.g. 12.34567 becomes 12.346.
        p.y = std::round(p.y * 1000) / 1000;
        p.z = std::round(p.z * 1000) / 1000;
        // Channels are 0–255 even though they are stored as 16-bit values.
        p.r = static_cast<std::uint16_t>(channel(rng));
        p.g = static_cast<std::uint16_t>(channel(rng));
        p.b = static_cast<std::uint16_t>(channel(rng));
        points.push_back(p);
    }
    return points;
}

fs::path write_cloud_csv(const fs::path &path, const std::vector<CloudPoint> &points, bool header) {
    std::ofstream out(path);
    if (header) out << "X,Y,Z,Red,Green,Blue\n";
    char line[160];
    for (const auto &p : points) {
        // Three decimals match the millimetre rounding, so the text equals the in-memory values.
        std::snprintf(line, sizeof line, "%.3f,%.3f,%.3f,%u,%u,%u\n", p.x, p.y, p.z, p.r, p.g, p.b);
        out << line;
    }
    return path;
}

fs::path write_las(const fs::path &path, const std::vector<CloudPoint> &points, int minor_version, int point_format,
                   const std::vector<LasRecord> &records) {
    // The header is 375 bytes for minor version 4 and above, otherwise 227; point formats 2, 3 and
    // 7 give 26-, 34- and 36-byte records with RGB at offset 20, 28 or 30, and any other format
    // gives 20 bytes with no colour.
    const std::size_t header_size = minor_version >= 4 ? 375 : 227;
    const std::size_t record = point_format == 2 ? 26 : point_format == 3 ? 34 : point_format == 7 ? 36 : 20;
    const int color_at = point_format == 2 ? 20 : point_format == 3 ? 28 : point_format == 7 ? 30 : -1;
    std::vector<char> vlrs, evlrs;
    std::uint32_t vlr_count = 0, evlr_count = 0;
    for (const LasRecord &r : records) {
        // Each record goes either to the VLRs, which follow the header, or to the EVLRs, which
        // follow the points; their headers are 54 or 60 bytes, with the user id at offset 2, the
        // record id at 18 and the payload length at 20 (16-bit for a VLR, 64-bit for an EVLR).
        std::vector<char> &into = r.extended ? evlrs : vlrs;
        const std::size_t at = into.size();
        into.resize(at + (r.extended ? 60 : 54) + r.data.size(), 0);
        std::memcpy(into.data() + at + 2, "LASF_Projection", 15);
        put_value<std::uint16_t>(into, at + 18, r.id);
        if (r.extended) put_value<std::uint64_t>(into, at + 20, r.data.size());
        else put_value<std::uint16_t>(into, at + 20, static_cast<std::uint16_t>(r.data.size()));
        std::memcpy(into.data() + at + (r.extended ? 60 : 54), r.data.data(), r.data.size());
        ++(r.extended ? evlr_count : vlr_count);
    }
    // Point data starts right after the header and the VLRs; the EVLRs are appended after the
    // points at the end.
    const std::size_t point_offset = header_size + vlrs.size();
    std::vector<char> buf(point_offset + record * points.size(), 0);
    std::memcpy(buf.data(), "LASF", 4);
    buf[24] = 1;
    buf[25] = static_cast<char>(minor_version);
    put_value<std::uint16_t>(buf, 94, static_cast<std::uint16_t>(header_size));
    put_value<std::uint32_t>(buf, 96, static_cast<std::uint32_t>(point_offset));
    put_value<std::uint32_t>(buf, 100, vlr_count);
    buf[104] = static_cast<char>(point_format);
    put_value<std::uint16_t>(buf, 105, static_cast<std::uint16_t>(record));
    // For 1.4 files the legacy 32-bit count is 0 and the real count goes into the 64-bit field at
    // 247.
    put_value<std::uint32_t>(buf, 107, minor_version >= 4 ? 0u : static_cast<std::uint32_t>(points.size()));
    const double scale = 0.001;
    // With no points these sentinels are written as the bounds unchanged.
    double mn[3] = {1e300, 1e300, 1e300}, mx[3] = {-1e300, -1e300, -1e300};
    for (const auto &p : points) {
        const double v[3] = {p.x, p.y, p.z};
        for (int i = 0; i < 3; ++i) mn[i] = std::min(mn[i], v[i]), mx[i] = std::max(mx[i], v[i]);
    }
    // Whole kilometres below the points: map coordinates fit the 32-bit records.
    double offset[3];
    // e.g. a minimum of 1234.5 gives an offset of 1000, while 12.3 gives 0; a point at x=70.123
    // with offset 0 is then stored as 70123.
    for (int i = 0; i < 3; ++i) offset[i] = points.empty() ? 0.0 : std::floor(mn[i] / 1000) * 1000;
    for (int i = 0; i < 3; ++i) {
        put_value<double>(buf, 131 + 8 * i, scale);
        put_value<double>(buf, 155 + 8 * i, offset[i]);
        put_value<double>(buf, 179 + 16 * i, mx[i]);
        put_value<double>(buf, 187 + 16 * i, mn[i]);
    }
    if (minor_version >= 4) {
        put_value<std::uint64_t>(buf, 247, points.size());
        if (evlr_count) {
            // buf.size() at this point is the header plus the VLRs plus the points, which is
            // exactly where the EVLRs are appended below.
            put_value<std::uint64_t>(buf, 235, buf.size());
            put_value<std::uint32_t>(buf, 243, evlr_count);
        }
    }
    if (!vlrs.empty()) std::memcpy(buf.data() + header_size, vlrs.data(), vlrs.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::size_t at = point_offset + i * record;
        const auto &p = points[i];
        put_value<std::int32_t>(buf, at, static_cast<std::int32_t>(std::lround((p.x - offset[0]) / scale)));
        put_value<std::int32_t>(buf, at + 4, static_cast<std::int32_t>(std::lround((p.y - offset[1]) / scale)));
        put_value<std::int32_t>(buf, at + 8, static_cast<std::int32_t>(std::lround((p.z - offset[2]) / scale)));
        if (color_at >= 0) {
            // Multiplying by 257 stretches 0–255 to 0–65535, e.g. 255 becomes 65535 and 1 becomes
            // 257.
            put_value<std::uint16_t>(buf, at + color_at, static_cast<std::uint16_t>(p.r * 257));
            put_value<std::uint16_t>(buf, at + color_at + 2, static_cast<std::uint16_t>(p.g * 257));
            put_value<std::uint16_t>(buf, at + color_at + 4, static_cast<std::uint16_t>(p.b * 257));
        }
    }
    buf.insert(buf.end(), evlrs.begin(), evlrs.end());
    std::ofstream(path, std::ios::binary).write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return path;
}

}  // namespace engine_test
