// What a vector input holds reaches the output: the attributes of a KMZ (also one this engine wrote),
// text in the encoding the input has or names, every feature of a damaged input or none at all, and
// in KML only coordinates that are numbers.

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal.h>
#include <ogr_api.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "support/fixtures.h"
#include "support/run_engine.h"

namespace engine_test {
namespace {

using Row = std::map<std::string, std::string>;  // field -> value as text

// Every feature of every layer, keyed by its "name" (or "Name" as the KML readers call it).
std::map<std::string, Row> read_rows(const fs::path &path) {
    std::map<std::string, Row> rows;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!ds) return rows;
    for (int i = 0; i < GDALDatasetGetLayerCount(ds); ++i) {
        OGRLayerH layer = GDALDatasetGetLayer(ds, i);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            Row row;
            std::string name;
            for (int k = 0; k < OGR_F_GetFieldCount(f); ++k) {
                const std::string field = OGR_Fld_GetNameRef(OGR_F_GetFieldDefnRef(f, k));
                const std::string value = OGR_F_IsFieldSetAndNotNull(f, k) ? OGR_F_GetFieldAsString(f, k) : "";
                if (field == "name" || field == "Name") name = value;
                else row[field] = value;
            }
            rows[name] = row;
            OGR_F_Destroy(f);
        }
    }
    GDALClose(ds);
    return rows;
}

// Well-formed UTF-8 by lead and continuation bytes (enough to tell Latin-1 text from it).
bool valid_utf8(const std::string &s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = s[i];
        const std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (n == 4 || i + n >= s.size()) return n == 0;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

class VectorInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GDALAllRegister();
        dir = std::make_unique<TempDir>();
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
};
std::unique_ptr<TempDir> VectorInput::dir;

// shp -> kmz -> geojson, the KMZ written by the engine itself: a Document-level <Schema> with the
// layer as a Folder.
TEST_F(VectorInput, KmzKeepsItsAttributesThroughTheEnginesOwnKmz) {
    const fs::path geojson = dir->path() / "fields.geojson";
    std::ofstream(geojson) << R"({"type":"FeatureCollection","features":[)"
                           << R"({"type":"Feature","properties":{"name":"a","count":1,"ratio":0.5,"label":"北京"},"geometry":{"type":"Point","coordinates":[116.4,39.9]}},)"
                           << R"({"type":"Feature","properties":{"name":"b","count":2,"ratio":1.25,"label":"x y"},"geometry":{"type":"Point","coordinates":[121.5,31.2]}}]})";
    const Conversion shp = convert(dir->path(), "geojson", "shp", geojson, "artifact.shp");
    ASSERT_EQ(shp.run.exit_code, 0) << shp.run.err;
    const Conversion kmz = convert(dir->path(), "shp", "kmz", shp.output, "artifact.kmz");
    ASSERT_EQ(kmz.run.exit_code, 0) << kmz.run.err;
    const std::map<std::string, Row> expected = read_rows(shp.output);
    ASSERT_EQ(expected.size(), 2u);
    for (const std::string dst : {"geojson", "shp", "kml"}) {
        SCOPED_TRACE("kmz -> " + dst);
        const Conversion back = convert(dir->path(), "kmz", dst, kmz.output, "artifact." + dst);
        ASSERT_EQ(back.run.exit_code, 0) << back.run.err;
        const std::map<std::string, Row> rows = read_rows(back.output);
        ASSERT_EQ(rows.size(), expected.size());
        for (const auto &[name, row] : expected)
            for (const auto &[field, value] : row) {
                ASSERT_TRUE(rows.at(name).count(field)) << name << ": field " << field << " lost";
                if (field == "ratio") EXPECT_DOUBLE_EQ(std::stod(rows.at(name).at(field)), std::stod(value));
                else EXPECT_EQ(rows.at(name).at(field), value) << name << "." << field;
            }
    }
}

// Text written as UTF-8 whatever the input's encoding: Latin-1 read as such with a warning, a
// shapefile's named code page honoured, a false UTF-8 claim refused with the field named.
TEST_F(VectorInput, TextReachesTheOutputAsUtf8) {
    const fs::path latin = dir->path() / "latin";
    fs::create_directories(latin);
    const std::string cafe = "caf\xe9", naive = "na\xefve";
    std::ofstream(latin / "places.csv") << "name,lon,lat,note\na,1,2," << cafe << "\nb,3,4," << naive << "\n";
    std::ofstream(latin / "places.geojson") << R"({"type":"FeatureCollection","features":[)"
                                             << R"({"type":"Feature","properties":{"name":"a","note":")" << cafe
                                             << R"("},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                                             << R"({"type":"Feature","properties":{"name":"b","note":")" << naive
                                             << R"("},"geometry":{"type":"Point","coordinates":[3,4]}}]})";
    // A Latin-1 shapefile as older programs write it: no .cpg, no code page in the DBF header.
    const fs::path bare = latin / "bare" / "places.shp";
    fs::create_directories(bare.parent_path());
    translate(latin / "places.geojson", bare, {"-f", "ESRI Shapefile", "-lco", "ENCODING="});
    fs::remove(fs::path(bare).replace_extension("cpg"));
    // The same bytes with a .cpg that names Latin-1, and one that claims UTF-8.
    const fs::path named = latin / "named" / "places.shp", false_claim = latin / "claim" / "places.shp";
    for (const auto &[copy, cpg] : std::vector<std::pair<fs::path, std::string>>{{named, "ISO-8859-1"}, {false_claim, "UTF-8"}}) {
        fs::create_directories(copy.parent_path());
        for (const char *ext : {"shp", "shx", "dbf"})
            fs::copy_file(fs::path(bare).replace_extension(ext), fs::path(copy).replace_extension(ext));
        std::ofstream(fs::path(copy).replace_extension("cpg")) << cpg;
    }

    struct Case {
        std::string name, src, dst;
        fs::path input;
        bool warned;
    };
    const nlohmann::json wgs84 = {{"src_epsg", 4326}};
    for (const Case &k : std::vector<Case>{{"latin-1 csv", "csv", "geojson", latin / "places.csv", true},
                                           {"latin-1 csv to kml", "csv", "kml", latin / "places.csv", true},
                                           {"latin-1 geojson", "geojson", "shp", latin / "places.geojson", true},
                                           {"shapefile naming no code page", "shp", "geojson", bare, true},
                                           {"shapefile naming latin-1", "shp", "geojson", named, false}}) {
        SCOPED_TRACE(k.name);
        const Conversion c = convert(dir->path(), k.src, k.dst, k.input, "artifact." + k.dst, wgs84);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["warnings"].dump().find("Latin-1") != std::string::npos, k.warned) << c.result["warnings"];
        if (k.dst != "shp") EXPECT_TRUE(valid_utf8(read_file(c.output)));
        else EXPECT_EQ(read_file(c.attempt_dir / "artifact.cpg").substr(0, 5), "UTF-8");
        const auto rows = read_rows(c.output);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows.at("a").at("note"), "café");
        EXPECT_EQ(rows.at("b").at("note"), "naïve");
    }

    const Conversion refused = convert(dir->path(), "shp", "geojson", false_claim, "artifact.geojson");
    EXPECT_NE(refused.run.exit_code, 0);
    EXPECT_EQ(refused.result.value("success", true), false);
    EXPECT_NE(refused.result.value("error", "").find("field \"note\" of feature 0"), std::string::npos) << refused.result;
    EXPECT_TRUE(stray_entries(refused.attempt_dir).empty());
}

// A shapefile cut short: the features past the cut cannot be read, and the run fails rather than
// writing them without geometry.
TEST_F(VectorInput, CutShapefileFails) {
    const fs::path lines = dir->path() / "lines.geojson";
    {
        std::ofstream out(lines);
        out << R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < 100; ++i)
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"n":)" << i
                << R"(},"geometry":{"type":"LineString","coordinates":[[)" << i << ",0],[" << i << ",1],[" << i + 0.5 << ",2]]}}";
        out << "]}";
    }
    const fs::path shp = dir->path() / "cut" / "lines.shp";
    fs::create_directories(shp.parent_path());
    translate(lines, shp, {"-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8"});
    const std::string whole = read_file(shp);
    std::ofstream(shp, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    for (const std::string dst : {"geojson", "kml"}) {
        SCOPED_TRACE(dst);
        const Conversion c = convert(dir->path(), "shp", dst, shp, "artifact." + dst, {{"src_epsg", 4326}});
        EXPECT_NE(c.run.exit_code, 0);
        EXPECT_EQ(c.result.value("success", true), false);
        EXPECT_NE(c.result.value("error", "").find("read errors"), std::string::npos) << c.result;
        EXPECT_TRUE(stray_entries(c.attempt_dir).empty());
    }
}

// A shapefile's parts that disagree: the features written are those the report counts, and a .dbf
// that would lose shapes (its header counts too few records, or the file ends early) fails the run.
TEST_F(VectorInput, ShapefilePartsThatDisagree) {
    const auto points = [&](int count) {
        const fs::path path = dir->path() / ("points-" + std::to_string(count) + ".geojson");
        std::ofstream out(path);
        out << R"({"type":"FeatureCollection","features":[)";
        for (int i = 0; i < count; ++i)
            out << (i ? "," : "") << R"({"type":"Feature","properties":{"n":)" << i
                << R"(},"geometry":{"type":"Point","coordinates":[)" << i * 0.5 << "," << i * 0.25 << "]}}";
        out << "]}";
        return path;
    };
    const auto shapefile = [&](const std::string &name, int count) {
        const fs::path shp = dir->path() / "parts" / name / "points.shp";
        fs::create_directories(shp.parent_path());
        translate(points(count), shp, {"-f", "ESRI Shapefile"});
        return shp;
    };
    const auto dbf_of = [](const fs::path &shp) { return fs::path(shp).replace_extension("dbf"); };
    // The header counts 50 records while the file holds all 100.
    const fs::path undercounted = shapefile("undercounted", 100);
    {
        std::string bytes = read_file(dbf_of(undercounted));
        const std::uint32_t fifty = 50;
        std::memcpy(bytes.data() + 4, &fifty, sizeof fifty);
        std::ofstream(dbf_of(undercounted), std::ios::binary | std::ios::trunc) << bytes;
    }
    // The file ends within the records.
    const fs::path cut = shapefile("cut", 100);
    fs::resize_file(dbf_of(cut), fs::file_size(dbf_of(cut)) - 200);
    // The file ends within its header, where GDAL would read the shapes without their attributes.
    const fs::path headless = shapefile("headless", 100);
    fs::resize_file(dbf_of(headless), 20);
    // 150 records for 100 shapes: the 100 shapes are whole, the rest is told.
    const fs::path overcounted = shapefile("overcounted", 100);
    fs::copy_file(dbf_of(shapefile("longer", 150)), dbf_of(overcounted), fs::copy_options::overwrite_existing);

    struct Case {
        std::string name;
        fs::path input;
        std::string error, warning;
    };
    for (const Case &k : std::vector<Case>{
             {"header counts too few", undercounted, "points.dbf counts 50 attribute records in its header for the 100 shapes of points.shp", ""},
             {"records cut short", cut, "points.dbf is cut short: it holds 80 attribute records for the 100 shapes of points.shp", ""},
             {"header cut short", headless, "points.dbf is cut short within its header", ""},
             {"records without shapes", overcounted, "", "50 attribute records of points.dbf beyond the 100 shapes of points.shp have no shape and were not converted"}}) {
        SCOPED_TRACE(k.name);
        const Conversion c = convert(dir->path(), "shp", "geojson", k.input, "artifact.geojson");
        if (!k.error.empty()) {
            EXPECT_NE(c.run.exit_code, 0);
            EXPECT_NE(c.result.value("error", "").find(k.error), std::string::npos) << c.result;
            EXPECT_TRUE(stray_entries(c.attempt_dir).empty());
            continue;
        }
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_NE(c.result["warnings"].dump().find(k.warning), std::string::npos) << c.result["warnings"];
        GDALDatasetH written = GDALOpenEx(c.output.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(c.result["counts"]["features"], OGR_L_GetFeatureCount(GDALDatasetGetLayer(written, 0), TRUE));
        EXPECT_EQ(c.result["counts"]["features"], 100);
        GDALClose(written);
    }
}

// A character cut short at the end of a record's last field is told against that record, not the next.
TEST_F(VectorInput, CutCharacterIsToldAgainstItsOwnFeature) {
    const fs::path input = dir->path() / "cut-character.geojson";
    std::ofstream(input) << R"({"type":"FeatureCollection","features":[)"
                         << R"({"type":"Feature","properties":{"name":"a","note":"abcde"},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                         << R"({"type":"Feature","properties":{"name":"b","note":"xyz"},"geometry":{"type":"Point","coordinates":[3,4]}}]})";
    const fs::path shp = dir->path() / "cut-character" / "places.shp";
    fs::create_directories(shp.parent_path());
    translate(input, shp, {"-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8"});
    const fs::path dbf = fs::path(shp).replace_extension("dbf");
    std::string bytes = read_file(dbf);
    const std::uint16_t header = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::uint16_t record = static_cast<unsigned char>(bytes[10]) | static_cast<unsigned char>(bytes[11]) << 8;
    // The last byte of the first record's last field (note): the lead byte of a two-byte character,
    // with nothing after it.
    bytes[header + record - 1] = '\xC3';
    std::ofstream(dbf, std::ios::binary | std::ios::trunc) << bytes;

    const Conversion c = convert(dir->path(), "shp", "geojson", shp, "artifact.geojson");
    EXPECT_NE(c.run.exit_code, 0);
    EXPECT_NE(c.result.value("error", "").find("field \"note\" of feature 0"), std::string::npos) << c.result;
}

// Text made of a head, a block repeated, and a tail.
struct RepeatedText {
    std::string head, block;
    int repeats;
    std::string tail;
};

// A zip archive of one deflated entry whose local header and directory declare `declared` bytes,
// whatever the entry inflates to.
void write_zip_declaring(const fs::path &path, const std::string &name, const RepeatedText &text, std::uint32_t declared) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string data;
    uLong crc = crc32(0, nullptr, 0);
    const auto feed = [&](const std::string &part, int flush) {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(part.data()), static_cast<uInt>(part.size()));
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(part.data()));
        z.avail_in = static_cast<uInt>(part.size());
        char out[1 << 16];
        do {
            z.next_out = reinterpret_cast<Bytef *>(out);
            z.avail_out = sizeof out;
            deflate(&z, flush);
            data.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(text.head, Z_NO_FLUSH);
    for (int i = 0; i < text.repeats; ++i) feed(text.block, Z_NO_FLUSH);
    feed(text.tail, Z_FINISH);
    deflateEnd(&z);
    std::string zip;
    const auto u16 = [&](unsigned v) { zip += static_cast<char>(v & 0xFF), zip += static_cast<char>(v >> 8); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const auto header = [&](std::uint32_t signature, bool central) {
        u32(signature);
        if (central) u16(20);  // made by
        u16(20), u16(0), u16(8), u16(0), u16(0);  // needed, flags, deflate, time, date
        u32(static_cast<std::uint32_t>(crc)), u32(static_cast<std::uint32_t>(data.size())), u32(declared);
        u16(static_cast<unsigned>(name.size())), u16(0);
        if (central) u16(0), u16(0), u16(0), u32(0), u32(0);  // comment, disk, attributes, local header at 0
        zip += name;
    };
    header(0x04034b50, false);
    zip += data;
    const std::size_t directory = zip.size();
    header(0x02014b50, true);
    const std::size_t directory_size = zip.size() - directory;
    u32(0x06054b50), u16(0), u16(0), u16(1), u16(1);
    u32(static_cast<std::uint32_t>(directory_size)), u32(static_cast<std::uint32_t>(directory)), u16(0);
    std::ofstream(path, std::ios::binary) << zip;
}

// A small KMZ whose KML expands beyond what can be read in memory is refused before it is read.
TEST_F(VectorInput, KmzExpandingTooFarIsRefused) {
    const fs::path bomb = dir->path() / "bomb.kmz";
    void *zip = CPLCreateZip(bomb.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(CPLCreateFileInZip(zip, "doc.kml", nullptr), CE_None);
    const std::string head = R"(<?xml version="1.0" encoding="UTF-8"?><kml xmlns="http://www.opengis.net/kml/2.2"><Document>)";
    ASSERT_EQ(CPLWriteFileInZip(zip, head.data(), static_cast<int>(head.size())), CE_None);
    const std::string blanks(1 << 20, ' ');
    for (int i = 0; i < 130; ++i) ASSERT_EQ(CPLWriteFileInZip(zip, blanks.data(), static_cast<int>(blanks.size())), CE_None);
    const std::string tail = "</Document></kml>";
    ASSERT_EQ(CPLWriteFileInZip(zip, tail.data(), static_cast<int>(tail.size())), CE_None);
    CPLCloseFileInZip(zip);
    CPLCloseZip(zip);
    ASSERT_LT(fs::file_size(bomb), 2u << 20);

    // An archive whose directory and local header say doc.kml holds 1,000 bytes, while it inflates
    // to 131 MB: the bytes inflated count, not the sizes declared.
    const fs::path liar = dir->path() / "liar.kmz";
    const std::string placemark = "<Placemark><name>p</name><Point><coordinates>1,2</coordinates></Point></Placemark>";
    write_zip_declaring(liar, "doc.kml", {head + placemark, blanks, 130, tail}, 1000);
    ASSERT_LT(fs::file_size(liar), 2u << 20);

    for (const auto &[input, expected] : std::vector<std::pair<fs::path, std::string>>{
             {bomb, "too large to read in memory: its KML expands to 131 MB, more than 128 MB"},
             {liar, "too large to read in memory: its KML expands to more than 128 MB"}}) {
        SCOPED_TRACE(input.filename().string());
        const Conversion c = convert(dir->path(), "kmz", "geojson", input, "artifact.geojson");
        EXPECT_NE(c.run.exit_code, 0);
        EXPECT_NE(c.result.value("error", "").find(expected), std::string::npos) << c.result;
        EXPECT_TRUE(stray_entries(c.attempt_dir).empty());
    }
}

// KML has no way to write a coordinate that is no number: such a geometry is left out and counted,
// never written as "nan" or "inf".
TEST_F(VectorInput, CoordinatesThatAreNoNumbersStayOutOfKml) {
    const fs::path input = dir->path() / "not-numbers.geojson";
    std::ofstream(input) << R"({"type":"FeatureCollection","features":[)"
                         << R"({"type":"Feature","properties":{"name":"fine"},"geometry":{"type":"Point","coordinates":[1,2]}},)"
                         << R"({"type":"Feature","properties":{"name":"nan"},"geometry":{"type":"Point","coordinates":[NaN,1]}},)"
                         << R"({"type":"Feature","properties":{"name":"inf"},"geometry":{"type":"LineString","coordinates":[[0,0],[Infinity,1]]}}]})";
    for (const std::string dst : {"kml", "kmz"}) {
        SCOPED_TRACE(dst);
        const Conversion c = convert(dir->path(), "geojson", dst, input, "artifact." + dst);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["counts"]["features"], 3);
        EXPECT_NE(c.result["warnings"].dump().find("2 features with coordinates that are not numbers"), std::string::npos)
            << c.result["warnings"];
        if (dst == "kml") {
            const std::string text = read_file(c.output);
            for (const char *number : {"nan,", ",nan", "inf,", ",inf"}) EXPECT_EQ(text.find(number), std::string::npos) << number;
        }
        GDALDatasetH ds = GDALOpenEx(c.output.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
        ASSERT_NE(ds, nullptr);
        std::map<std::string, bool> has_geometry;
        OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
        while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
            has_geometry[OGR_F_GetFieldAsString(f, OGR_F_GetFieldIndex(f, "Name"))] = OGR_F_GetGeometryRef(f) != nullptr;
            OGR_F_Destroy(f);
        }
        GDALClose(ds);
        const std::map<std::string, bool> expected = {{"fine", true}, {"nan", false}, {"inf", false}};
        EXPECT_EQ(has_geometry, expected);
    }
}

}  // namespace
}  // namespace engine_test
