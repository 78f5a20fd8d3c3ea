// geotiff -> cesium-terrain: heightmap tiles decoded back (gzip through zlib) and compared with the
// elevations the test put into the GeoTIFF.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gdal.h>

#include "support/run_engine.h"
#include "support/terrain_reader.h"

namespace engine_test {
namespace {

// Pixels are kStep degrees, so kPixels of them span exactly one degree on each axis: the DEM
// covers longitude 116 to 117 and latitude 39 to 40.
constexpr double kWest = 116.0, kSouth = 39.0, kStep = 0.005;
constexpr int kPixels = 200;  // 1 x 1 degree

// A plane: 100 m at the southwest corner, rising 50 m per degree east and 20 m per degree north,
// so the northeast corner is 170 m. Because it is linear, interpolating between pixels reproduces
// it, and any sample inside the DEM can be checked against this formula.
double elevation(double lon, double lat) { return 100 + 50 * (lon - kWest) + 20 * (lat - kSouth); }

fs::path plane_dem(const fs::path &path) {
    DemSpec dem;
    // GDAL geotransform order is origin x, pixel width, rotation, origin y, rotation, pixel
    // height. The origin is the top-left corner (116, 39 + 200 × 0.005 = 40), and the negative
    // pixel height makes rows run southward.
    const double gt[6] = {kWest, kStep, 0, kSouth + kPixels * kStep, 0, -kStep};
    std::copy(gt, gt + 6, dem.geotransform);
    dem.width = dem.height = kPixels;
    dem.stored = elevation;
    const fs::path written = write_dem(path, dem);
    // A non-fatal check, so the path is still returned and a failed write shows up again in the
    // conversion that uses it.
    EXPECT_EQ(written, path);
    return written;
}

struct Range {
    int x0, y0, x1, y1;
};
// Geographic tiling with two tiles across at level 0, each 180 / 2^z degrees square, with x
// counted east from -180 and y counted north from -90. Subtracting 1e-9 keeps a tile that only
// touches the east or north border out of the range. At z = 6 the size is 2.8125, so x runs from
// floor(296 / 2.8125) = 105 to 105 and y runs from floor(129 / 2.8125) = 45 to floor(129.999… /
// 2.8125) = 46.
Range expected_range(int z) {
    const double size = 180.0 / (1 << z);
    return {int(std::floor((kWest + 180) / size)), int(std::floor((kSouth + 90) / size)),
            int(std::floor((kWest + 1 - 1e-9 + 180) / size)), int(std::floor((kSouth + 1 - 1e-9 + 90) / size))};
}

TEST(Terrain, HeightmapTilesHoldTheDemElevations) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const int max_zoom = 6;
    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact",
                                 {{"terrain_algorithm", "ctb"}, {"min_zoom", 0}, {"max_zoom", max_zoom}, {"gzip", true}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    // Parsing without exceptions yields a discarded value on bad JSON, so the assertion below
    // reports it instead of throwing.
    const auto layer = nlohmann::json::parse(read_file(c.output / "layer.json"), nullptr, false);
    ASSERT_FALSE(layer.is_discarded());
    EXPECT_EQ(layer["format"], "heightmap-1.0");
    EXPECT_EQ(layer["scheme"], "tms");
    // One availability entry per level, from 0 through max_zoom.
    ASSERT_EQ(layer["available"].size(), std::size_t(max_zoom + 1));

    int files = 0;
    for (int z = 0; z <= max_zoom; ++z) {
        const Range r = expected_range(z);
        const auto &a = layer["available"][z][0];
        EXPECT_EQ(a["startX"], r.x0);
        EXPECT_EQ(a["startY"], r.y0);
        EXPECT_EQ(a["endX"], r.x1);
        EXPECT_EQ(a["endY"], r.y1);
        // Every file on disk is counted, including any outside the expected range, so the final
        // comparison with counts.tiles also catches stray tiles.
        for (const auto &e : fs::recursive_directory_iterator(c.output / std::to_string(z)))
            if (e.is_regular_file()) ++files;
        for (int x = r.x0; x <= r.x1; ++x) {
            for (int y = r.y0; y <= r.y1; ++y) {
                const std::string tile = gunzip(read_file(c.output / std::to_string(z) / std::to_string(x) / (std::to_string(y) + ".terrain")));
                // 65 × 65 little-endian 16-bit samples, followed by two trailing bytes. The first
                // trailing byte is the child mask read below.
                ASSERT_EQ(tile.size(), 65u * 65 * 2 + 2) << z << "/" << x << "/" << y;
                // Child bits: southwest 1, southeast 2, northwest 4, northeast 8.
                const int mask = static_cast<unsigned char>(tile[65 * 65 * 2]);
                for (int bit = 0; bit < 4; ++bit) {
                    // Bit 0 maps to (2x, 2y), bit 1 to (2x+1, 2y), bit 2 to (2x, 2y+1) and bit 3
                    // to (2x+1, 2y+1). Since y grows northward, +1 in y is north. Each bit must
                    // match whether that child file exists, so at max_zoom the mask must be 0.
                    const int cx = 2 * x + (bit & 1), cy = 2 * y + (bit >> 1);
                    const bool child = z < max_zoom && fs::exists(c.output / std::to_string(z + 1) / std::to_string(cx) / (std::to_string(cy) + ".terrain"));
                    EXPECT_EQ(bool(mask & (1 << bit)), child) << z << "/" << x << "/" << y << " bit " << bit;
                }
                if (z != max_zoom) continue;
                // Samples inside the DEM (away from its edge) decode to the DEM's elevation.
                const double size = 180.0 / (1 << z), west = -180 + x * size, south = -90 + y * size;
                int checked = 0;
                for (int row = 0; row < 65; ++row) {
                    for (int col = 0; col < 65; ++col) {
                        // Row 0 is the north edge and column 0 the west edge. 64 steps span the
                        // tile, so the last row and column fall on the neighbours' shared edges.
                        // At z = 6 one step is 2.8125 / 64 ≈ 0.044°.
                        const double lon = west + size * col / 64, lat = south + size * (64 - row) / 64;
                        // A 0.01° margin (two pixels) keeps out samples that blend DEM values with
                        // the area outside it.
                        if (lon < kWest + 0.01 || lon > kWest + 0.99 || lat < kSouth + 0.01 || lat > kSouth + 0.99) continue;
                        const auto lo = static_cast<unsigned char>(tile[(row * 65 + col) * 2]);
                        const auto hi = static_cast<unsigned char>(tile[(row * 65 + col) * 2 + 1]);
                        // Heights decode as value / 5 - 1000, a 0.2 m step, which is the tolerance
                        // used here. For example, 135 m is stored as (135 + 1000) × 5 = 5675.
                        EXPECT_NEAR((lo | (hi << 8)) / 5.0 - 1000.0, elevation(lon, lat), 0.2);
                        ++checked;
                    }
                }
                // Guards against the margin test silently skipping every sample of a tile.
                EXPECT_GT(checked, 0);
            }
        }
    }
    // The engine's own tile count must equal the files found across all levels.
    EXPECT_EQ(c.result["counts"]["tiles"], files);
}

TEST(Terrain, PlainTilesAndRefusedParameters) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const Conversion plain = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact",
                                     {{"min_zoom", 2}, {"max_zoom", 3}, {"gzip", false}, {"heightmap_grid", 33}});
    ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
    // With min_zoom 2, no level 1 directory may be written.
    EXPECT_FALSE(fs::exists(plain.output / "1")) << "below min_zoom";
    const Range r = expected_range(3);
    EXPECT_EQ(fs::file_size(plain.output / "3" / std::to_string(r.x0) / (std::to_string(r.y0) + ".terrain")), 33u * 33 * 2 + 2);

    // Each refused parameter set must exit non-zero, report an error containing the expected text,
    // and leave no output directory behind.
    for (const auto &[params, expected] : std::vector<std::pair<nlohmann::json, std::string>>{
             {{{"min_zoom", 4}, {"max_zoom", 2}}, "min_zoom (4) is above max_zoom (2)"},
             {{{"max_zoom", 19}}, "max_zoom is out of range"},
             {{{"heightmap_grid", 1}}, "heightmap_grid is out of range"},
             {{{"terrain_algorithm", "tin"}}, "terrain_algorithm tin is not available"}}) {
        const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", params);
        EXPECT_NE(c.run.exit_code, 0);
        EXPECT_NE(c.result.value("error", "").find(expected), std::string::npos) << c.result.dump();
        EXPECT_FALSE(fs::exists(c.output));
    }
}

TEST(Terrain, LevelsFollowTheDemAndNeverHoldOnlyZeros) {
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    // Unset, max_zoom is the first level whose samples lie as close as the DEM's pixels: 0.005°
    // pixels, 64 sample steps a tile, 180° / 2^10 / 64 = 0.0027°.
    const Conversion chosen = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"min_zoom", 9}});
    ASSERT_EQ(chosen.run.exit_code, 0) << chosen.run.err;
    const auto layer = nlohmann::json::parse(read_file(chosen.output / "layer.json"));
    EXPECT_EQ(layer["maxzoom"], 10);
    const Range r = expected_range(10);
    // At level 10 the first column is floor(296 / 0.17578125) = 1683. Two tiles in, the tile spans
    // longitude 116.19 to 116.37 and latitude 39.20 to 39.38, wholly inside the DEM.
    const std::string tile = gunzip(read_file(chosen.output / "10" / std::to_string(r.x0 + 2) / (std::to_string(r.y0 + 2) + ".terrain")));
    ASSERT_EQ(tile.size(), 65u * 65 * 2 + 2);
    const double size = 180.0 / 1024, west = -180 + (r.x0 + 2) * size, south = -90 + (r.y0 + 2) * size;
    const auto height = [&](int row, int col) {
        const auto lo = static_cast<unsigned char>(tile[(row * 65 + col) * 2]), hi = static_cast<unsigned char>(tile[(row * 65 + col) * 2 + 1]);
        return (lo | (hi << 8)) / 5.0 - 1000.0;
    };
    // Row 32 and column 32 is the tile's centre: lat = south + size × (64 - 32) / 64 = south +
    // size / 2.
    EXPECT_NEAR(height(32, 32), elevation(west + size / 2, south + size / 2), 0.2);

    // A level whose samples all miss the DEM would hold zeros only: the run fails.
    const Conversion coarse = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"max_zoom", 0}});
    EXPECT_NE(coarse.run.exit_code, 0);
    EXPECT_NE(coarse.result.value("error", "").find("max_zoom 0 is too coarse for the DEM"), std::string::npos) << coarse.result.dump();
    EXPECT_FALSE(fs::exists(coarse.output));

    // One that reaches the DEM but more coarsely than its pixels is told.
    const Conversion loose = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"min_zoom", 3}, {"max_zoom", 4}});
    ASSERT_EQ(loose.run.exit_code, 0) << loose.run.err;
    // The warning names level 10, the same level chosen automatically above.
    EXPECT_NE(loose.result["warnings"].dump().find("level 10 would hold all of it"), std::string::npos) << loose.result.dump();
}

// The most threads a child of this process ran at once while `run` ran, looked at about every
// fifth of a millisecond (the child is found in /proc by its parent).
int most_threads_of_a_child(const std::function<void()> &run) {
    // Written by this thread and read by the watcher, hence atomic.
    std::atomic<bool> done{false};
    // Written only by the watcher and read after join, which orders the two.
    int most = 0;
    std::thread watcher([&] {
        const std::string parent = std::to_string(::getpid());
        // The fields after the command's closing parenthesis: state, parent, ..., threads (the 18th).
        const auto fields = [](const fs::path &stat) {
            std::vector<std::string> out;
            const std::string text = read_file(stat);
            // The command name sits in parentheses and may itself hold spaces or parentheses, so
            // the fields start after the last ')'. In what follows, index 1 is the parent id and
            // index 17 the thread count.
            const auto close = text.rfind(')');
            if (close == std::string::npos) return out;
            std::istringstream in(text.substr(close + 1));
            for (std::string field; in >> field;) out.push_back(field);
            return out;
        };
        fs::path child;
        while (!done) {
            if (child.empty()) {
                std::error_code ec;
                // The error_code form means a failure to list /proc leaves this pass empty instead
                // of throwing.
                for (const auto &e : fs::directory_iterator("/proc", ec)) {
                    const std::string name = e.path().filename().string();
                    // Only numeric directory names are processes.
                    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                    const auto f = fields(e.path() / "stat");
                    // If several children match, the last one listed is kept.
                    if (f.size() > 1 && f[1] == parent) child = e.path() / "stat";
                }
            } else if (const auto f = fields(child); f.size() > 17 && f[1] == parent) {
                most = std::max(most, std::atoi(f[17].c_str()));
            } else {
                child.clear();  // ended: a later run is another child
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    run();
    done = true;
    watcher.join();
    return most;
}

// Every file under `root` by its path inside it.
std::map<std::string, std::string> files_under(const fs::path &root) {
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
    return files;
}

// Tiles are made on as many workers as there are processors (VAXO_ENGINE_THREADS stands in for
// them here), and whatever their number, every file comes out as one worker writes it, and the
// progress lines come in the same order.
TEST(Terrain, AnyNumberOfWorkersWritesWhatOneWorkerWrites) {
    TempDir dir;
    DemSpec spec;
    spec.epsg = 32650;
    // A projected grid of 50 m pixels with its top-left corner at (400000, 4500000). 600 pixels
    // make a 30 km square whose south edge is 4470000, the offset subtracted below.
    spec.geotransform[0] = 400000, spec.geotransform[1] = 50, spec.geotransform[3] = 4500000, spec.geotransform[5] = -50;
    spec.width = spec.height = 600;
    spec.nodata = -9999;
    // Hills, and a lake of no data whose shore the tiles blend around.
    spec.stored = [](double e, double n) {
        const double x = e - 400000, y = n - 4470000;
        // A disc of radius 4000 m centred 9000 m east and 12000 m north of the southwest corner
        // stores nodata.
        if ((x - 9000) * (x - 9000) + (y - 12000) * (y - 12000) < 4000.0 * 4000) return -9999.0;
        return 600 + 300 * std::sin(x / 4000) * std::cos(y / 3000) + 40 * std::sin(x / 700 + y / 900);
    };
    const fs::path dem = write_dem(dir / "hills.tif", spec);
    ASSERT_FALSE(dem.empty());
    // The destructor clears the variable even when an assertion returns early.
    struct Unset {
        ~Unset() { ::unsetenv("VAXO_ENGINE_THREADS"); }
    } unset;
    for (const std::string algorithm : {"ctb", "vcg"}) {
        SCOPED_TRACE(algorithm);
        struct Run {
            int workers, threads = 0;
            std::map<std::string, std::string> files;
            std::string progress;
            nlohmann::json result;
        };
        // The one-worker run comes first and is the reference; the others run with 4 and then 3.
        std::vector<Run> runs{{1}, {4}, {3}};
        for (Run &r : runs) {
            ::setenv("VAXO_ENGINE_THREADS", std::to_string(r.workers).c_str(), 1);
            Conversion c;
            r.threads = most_threads_of_a_child(
                [&] { c = convert(dir.path(), "geotiff", "cesium-terrain", dem, "artifact", {{"terrain_algorithm", algorithm}}); });
            ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
            r.files = files_under(c.output);
            r.progress = read_file(c.attempt_dir / "progress.ndjson");
            r.result = c.result;
        }
        const Run &one = runs[0];
        EXPECT_GT(one.files.size(), 200u);
        EXPECT_EQ(one.threads, 1);
        for (const Run &r : runs) {
            SCOPED_TRACE(std::to_string(r.workers) + " workers");
            // The peak thread count seen in the engine process must equal the configured number of
            // workers.
            EXPECT_EQ(r.threads, r.workers);
            std::size_t same = 0;
            std::string first_different;
            // Byte-for-byte comparison against the one-worker output, remembering the first
            // differing path in sorted order.
            for (const auto &[name, bytes] : one.files) {
                const auto found = r.files.find(name);
                if (found != r.files.end() && found->second == bytes) ++same;
                else if (first_different.empty()) first_different = name;
            }
            EXPECT_EQ(same, one.files.size()) << "first different: " << first_different;
            // A separate size check, because the loop above only finds files missing from r, not
            // extra ones.
            EXPECT_EQ(r.files.size(), one.files.size());
            EXPECT_EQ(r.result["counts"], one.result["counts"]);
            EXPECT_EQ(r.result["warnings"], one.result["warnings"]);
            EXPECT_EQ(r.progress, one.progress);
            std::istringstream lines(r.progress);
            // Starting at -1 lets any first percentage pass. Each later line must be a JSON object
            // whose percent never decreases, ending at exactly 100.
            double last = -1;
            int count = 0;
            for (std::string line; std::getline(lines, line); ++count) {
                const auto value = nlohmann::json::parse(line, nullptr, false);
                ASSERT_TRUE(value.is_object() && value["percent"].is_number()) << line;
                EXPECT_GE(value["percent"].get<double>(), last) << line;
                last = value["percent"];
            }
            EXPECT_GT(count, 50);
            EXPECT_EQ(last, 100);
        }
    }
}

TEST(Terrain, OnlyGeoTiffIsRead) {
    // A raster description that names other files (here a VRT wrapping the DEM) is no GeoTIFF,
    // whatever its name says; reading it would let the input pull in any file or address.
    TempDir dir;
    const fs::path dem = plane_dem(dir / "dem.tif");
    const fs::path disguised = dir / "disguised.tif";
    GDALDatasetH src = GDALOpen(dem.c_str(), GA_ReadOnly);
    // Writes a VRT XML description that refers to dem.tif, under a .tif name.
    GDALClose(GDALCreateCopy(GDALGetDriverByName("VRT"), disguised.c_str(), src, FALSE, nullptr, nullptr, nullptr));
    GDALClose(src);
    ASSERT_NE(read_file(disguised).find("<VRTDataset"), std::string::npos);

    const Conversion c = convert(dir.path(), "geotiff", "cesium-terrain", disguised, "artifact");
    EXPECT_NE(c.run.exit_code, 0);
    EXPECT_NE(c.result.value("error", "").find("cannot read geotiff input"), std::string::npos) << c.result.dump();
    EXPECT_FALSE(fs::exists(c.output));
    // The probe command must refuse the same file.
    const EngineRun probe = run_engine({"probe", "--input", disguised.string(), "--output", (dir / "probe.json").string()});
    EXPECT_NE(probe.exit_code, 0);
}

}  // namespace
}  // namespace engine_test
