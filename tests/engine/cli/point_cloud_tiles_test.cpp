// csv and LAS point clouds -> 3D Tiles with pnts content: every input point lands in exactly one
// tile, tiles respect max_points_per_tile and max_level, and their volumes hold their points.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>

#include <stdlib.h>

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "support/fixtures.h"
#include "support/run_engine.h"
#include "support/tiles_reader.h"

namespace engine_test {
namespace {

// What one walk over a tileset gathers: `points` sums the counts of every content tile, `tiles`
// counts only tiles that have content, `depth` is the deepest level seen, and `positions` and
// `colors` hold each content file's points in walk order. The positions are in the tileset's own
// frame, before any root transform, so callers apply `root.transform` themselves when they need
// earth-centred coordinates.
struct TreeCheck {
    std::uint64_t points = 0, tiles = 0;
    int depth = 0;
    std::vector<std::array<double, 3>> positions;
    std::vector<std::array<std::uint8_t, 3>> colors;
};

// Walks the tileset and checks every tile; returns what the content files hold.
TreeCheck check_tree(const fs::path &dir, std::uint64_t max_points, int max_level) {
    // Left empty when the tileset cannot be parsed, so a caller's count checks then fail instead
    // of crashing on a discarded document.
    TreeCheck out;
    const auto tileset = nlohmann::json::parse(read_file(dir / "tileset.json"), nullptr, false);
    EXPECT_FALSE(tileset.is_discarded());
    if (tileset.is_discarded()) return out;
    // Additive refinement means a parent's points are not repeated in its children, so summing the
    // counts of every tile must give the input's point count exactly.
    EXPECT_EQ(tileset["root"]["refine"], "ADD");
    // The tileset's top-level error must cover the root's, and each tile's error must not exceed
    // its parent's. Leaves must carry zero because nothing finer lies below them.
    EXPECT_GE(tileset["geometricError"].get<double>(), tileset["root"]["geometricError"].get<double>());
    for (const TileVisit &visit : collect_tiles(tileset["root"])) {
        const auto &tile = *visit.tile;
        out.depth = std::max(out.depth, visit.depth);
        const double error = tile["geometricError"];
        EXPECT_LE(error, visit.parent_error);
        if (!tile.contains("children")) {
            EXPECT_EQ(error, 0.0);
        }
        if (!tile.contains("content")) continue;
        const PntsContent content = read_pnts(dir / tile["content"]["uri"].get<std::string>());
        EXPECT_EQ(content.error, "") << tile["content"]["uri"];
        EXPECT_GT(content.count, 0u);
        // Only tiles above `max_level` are held to `max_points`. A tile at the deepest allowed
        // level cannot split further, so it keeps every point that reaches it, however many there
        // are.
        if (visit.depth < max_level) {
            EXPECT_LE(content.count, max_points) << "depth " << visit.depth;
        }
        // Each decoded position is checked against its own tile's box, so a point written into the
        // wrong tile, or a box drawn too tight, fails here.
        for (const auto &p : content.positions)
            EXPECT_TRUE(box_contains(tile["boundingVolume"]["box"], p)) << tile["content"]["uri"];
        out.points += content.count;
        ++out.tiles;
        out.positions.insert(out.positions.end(), content.positions.begin(), content.positions.end());
        out.colors.insert(out.colors.end(), content.colors.begin(), content.colors.end());
    }
    // The depth bound is checked once, after the walk, against the deepest content or non-content
    // tile visited.
    EXPECT_LE(out.depth, max_level);
    return out;
}

// Compares the tiles' points with the input as multisets: both sides become (x, y, z, r, g, b)
// rows, are sorted, and are compared row by row. Without `colors` both sides' colours are zeroed,
// so only positions count, as for a LAS point format that holds no RGB.
void expect_same_points(TreeCheck &tree, const std::vector<CloudPoint> &input, bool colors) {
    ASSERT_EQ(tree.positions.size(), input.size());
    std::vector<std::array<double, 6>> expected, actual;
    // Input colours are widened to double; the tiles hold 8-bit colours, so the input's values
    // must already lie in 0..255 to match.
    for (const auto &p : input) expected.push_back({p.x, p.y, p.z, double(p.r), double(p.g), double(p.b)});
    for (std::size_t i = 0; i < tree.positions.size(); ++i) {
        const auto &p = tree.positions[i];
        actual.push_back({p[0], p[1], p[2], colors ? double(tree.colors[i][0]) : 0.0, colors ? double(tree.colors[i][1]) : 0.0,
                          colors ? double(tree.colors[i][2]) : 0.0});
    }
    // Positions are stored as floats: round to the millimetre grid of the input before matching.
    for (auto &a : actual)
        for (int i = 0; i < 3; ++i) a[i] = std::round(a[i] * 1000) / 1000;
    // The input's colours are zeroed only here, after the tiles' colours were set to zero above,
    // so both sides agree whenever colours are ignored.
    if (!colors)
        for (auto &e : expected) e[3] = e[4] = e[5] = 0;
    // Sorting both sides lines up equal rows only because the rounding above brings each float
    // position back onto the input's millimetre value. For example, a stored 12.3449997 becomes
    // 12.345, the same as its source.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    std::size_t mismatches = 0;
    // Each differing component of each row is counted, so a single misplaced point can add up to
    // six. The 1.5 mm tolerance allows one millimetre step of rounding plus float error.
    for (std::size_t i = 0; i < expected.size(); ++i)
        for (int k = 0; k < 6; ++k)
            if (std::fabs(expected[i][k] - actual[i][k]) > 1.5e-3) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

// The largest distance between a tile point taken through the root transform and the nearest of
// the input points as GDAL puts them into ECEF from EPSG:epsg.
double worst_placement(const nlohmann::json &transform, const TreeCheck &tree, const std::vector<CloudPoint> &input,
                       int epsg) {
    // GDAL places the input points in ECEF (EPSG:4978) independently of the engine, so this is the
    // reference the tiles are measured against.
    OGRSpatialReferenceH src = OSRNewSpatialReference(nullptr), ecef = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(src, epsg);
    OSRImportFromEPSG(ecef, 4978);
    // With traditional GIS order the source takes x as longitude or easting and y as latitude or
    // northing, matching the points' x and y. Otherwise GDAL would read a geographic EPSG code as
    // latitude first. ECEF needs no such setting.
    OSRSetAxisMappingStrategy(src, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(src, ecef);
    std::vector<std::array<double, 3>> expected;
    for (const auto &p : input) {
        double x = p.x, y = p.y, z = p.z;
        OCTTransform(t, 1, &x, &y, &z);
        expected.push_back({x, y, z});
    }
    OCTDestroyCoordinateTransformation(t);
    OSRDestroySpatialReference(src);
    OSRDestroySpatialReference(ecef);
    const auto &m = transform;
    // A missing or malformed transform yields a huge distance, so any `EXPECT_LT` on the result
    // fails instead of reading past the array.
    if (m.size() != 16) return 1e300;
    std::vector<std::array<double, 3>> placed;
    // The transform is column-major, as 3D Tiles stores it: row r of the placed point is m[r]*x +
    // m[4+r]*y + m[8+r]*z + m[12+r].
    for (const auto &p : tree.positions)
        placed.push_back({m[0].get<double>() * p[0] + m[4].get<double>() * p[1] + m[8].get<double>() * p[2] + m[12].get<double>(),
                          m[1].get<double>() * p[0] + m[5].get<double>() * p[1] + m[9].get<double>() * p[2] + m[13].get<double>(),
                          m[2].get<double>() * p[0] + m[6].get<double>() * p[1] + m[10].get<double>() * p[2] + m[14].get<double>()});
    double worst = 0;
    // Brute-force nearest neighbour over all expected points. This is quadratic, but the input
    // clouds passed in hold only a few thousand points.
    for (const auto &p : placed) {
        double nearest = 1e300;
        for (const auto &e : expected) nearest = std::min(nearest, std::hypot(p[0] - e[0], p[1] - e[1], p[2] - e[2]));
        worst = std::max(worst, nearest);
    }
    return worst;
}

class PointCloudTiles : public ::testing::Test {
protected:
    // One temporary directory and one 20000-point cloud are built per suite and shared by every
    // test. Each test writes its inputs under its own file names to avoid clashes.
    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        cloud = make_cloud(20000, 7);
    }
    static void TearDownTestSuite() { dir.reset(); }
    static std::unique_ptr<TempDir> dir;
    static std::vector<CloudPoint> cloud;
};
std::unique_ptr<TempDir> PointCloudTiles::dir;
std::vector<CloudPoint> PointCloudTiles::cloud;

TEST_F(PointCloudTiles, CsvAndLasInputsGiveACompleteOctree) {
    struct Case {
        std::string name, format;
        fs::path input;
        bool colors;
    };
    const std::vector<Case> cases = {
        {"csv with header", "csv", write_cloud_csv(dir->path() / "h.csv", cloud, true), true},
        {"csv without header", "csv", write_cloud_csv(dir->path() / "n.csv", cloud, false), true},
        {"las 1.2 format 2", "las", write_las(dir->path() / "f2.las", cloud, 2, 2), true},
        {"las 1.3 format 3", "las", write_las(dir->path() / "f3.las", cloud, 3, 3), true},
        {"las 1.4 format 7", "las", write_las(dir->path() / "f7.las", cloud, 4, 7), true},
        {"las 1.2 format 0", "las", write_las(dir->path() / "f0.las", cloud, 2, 0), false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A null `src_epsg` names no coordinate system, so the points are tiled in their own
        // coordinates. A cap of 1000 points per tile, at most four levels deep, forces the 20000
        // points to split.
        const Conversion c = convert(dir->path(), k.format, "3dtiles", k.input, "artifact",
                                     {{"max_points_per_tile", 1000}, {"max_level", 4}, {"src_epsg", nullptr}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        // The attempt directory must hold nothing but the output, so no scratch files from reading
        // or tiling may be left behind.
        EXPECT_EQ(stray_entries(c.attempt_dir), std::vector<std::string>{"artifact"});
        TreeCheck tree = check_tree(c.output, 1000, 4);
        EXPECT_EQ(tree.points, cloud.size());
        // A depth of at least two shows the octree really split below the root's children rather
        // than stopping early.
        EXPECT_GE(tree.depth, 2);
        EXPECT_EQ(c.result["counts"]["points"], cloud.size());
        EXPECT_EQ(c.result["counts"]["tiles"], tree.tiles);
        // The colour flag follows the case: LAS point format 0 carries no RGB, so only positions
        // are compared for it.
        expect_same_points(tree, cloud, k.colors);
    }
}

TEST_F(PointCloudTiles, PointsBeyondAnyNumberAreSkipped) {
    // Half the points sit at x = 0, half at x = 100; a corrupt x scale of 1e304 keeps the first
    // half where they are and sends the second half to infinity.
    std::vector<CloudPoint> kept, all;
    // Points alternate between x = 0 (even i) and x = 100 (odd i), so exactly 1500 of the 3000 are
    // kept.
    for (std::size_t i = 0; i < 3000; ++i) {
        CloudPoint p = cloud[i];
        p.x = i % 2 ? 100.0 : 0.0;
        all.push_back(p);
        if (p.x == 0.0) kept.push_back(p);
    }
    // LAS 1.2, point format 3, which carries colours, so `expect_same_points` below can compare
    // colours too.
    const fs::path input = write_las(dir->path() / "overflow.las", all, 2, 3);
    std::string bytes = read_file(input);
    const double scale = 1e304;
    // Offset 131 of the LAS header holds the x scale factor. A stored x of zero stays zero under
    // any scale, which is why the points at x = 0 survive the corrupt value.
    std::memcpy(bytes.data() + 131, &scale, sizeof scale);
    std::ofstream(input, std::ios::binary) << bytes;

    const Conversion c = convert(dir->path(), "las", "3dtiles", input, "artifact", {{"max_points_per_tile", 1000}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    // The warning's count must match the 1500 points at x = 100 exactly.
    EXPECT_NE(c.result["warnings"].dump().find("1500 points whose coordinates are not finite"), std::string::npos)
        << c.result["warnings"].dump();
    EXPECT_EQ(c.result["counts"]["points"], kept.size());
    // The JSON library writes non-finite numbers as null, so a box or error grown from an infinite
    // coordinate would show up as "null" in the text.
    EXPECT_EQ(read_file(c.output / "tileset.json").find("null"), std::string::npos);
    // No `max_level` is set here, so the check bounds the depth at 12.
    TreeCheck tree = check_tree(c.output, 1000, 12);
    expect_same_points(tree, kept, true);
}

TEST_F(PointCloudTiles, TheSameCsvGivesTheSameTiles) {
    // Several chunks of text, read by several workers in whatever order they come to them, and,
    // with many workers, each with a small share of memory, tiled in streaming passes.
    const fs::path input = write_cloud_csv(dir->path() / "twice.csv", make_cloud(200000, 9), false);
    // The file must exceed 4 MiB (1 << 22 bytes), so its text is read in several chunks.
    ASSERT_GT(fs::file_size(input), 1u << 22);
    std::map<std::string, std::string> runs[2];
    ::setenv("VAXO_ENGINE_THREADS", "64", 1);
    // Its destructor clears the variable when the test leaves scope, even through a failed
    // `ASSERT`, so later tests run with the default worker count.
    struct Unset {
        ~Unset() { ::unsetenv("VAXO_ENGINE_THREADS"); }
    } unset;
    for (auto &files : runs) {
        const Conversion c = convert(dir->path(), "csv", "3dtiles", input, "artifact", {{"max_points_per_tile", 2000}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        // Each run's output directory is read into a map from file name to bytes; the second run
        // overwrites the first's artifact, so the first run's bytes must be captured before it.
        for (const auto &e : fs::directory_iterator(c.output)) files[e.path().filename()] = read_file(e.path());
    }
    EXPECT_GT(runs[0].size(), 50u);
    std::size_t same = 0;
    // A file counts only if the other run has the same name with byte-identical contents. Together
    // with the size check below, this demands identical directories.
    for (const auto &[name, bytes] : runs[0]) same += runs[1].count(name) && runs[1][name] == bytes;
    EXPECT_EQ(same, runs[0].size());
    EXPECT_EQ(runs[1].size(), runs[0].size());
}

// Ticked, Draco compresses the tiles: the tileset requires the extension, and each tile decodes to
// the points of the same tile written plain, with the same colours, each within Draco's step of
// 1/16384 of the tile's extent. A tile of a point or two, which Draco would not make shorter, is
// left plain.
TEST_F(PointCloudTiles, DracoTilesHoldThePointsOfPlainOnes) {
    std::vector<CloudPoint> points_and_a_stray = cloud;
    // One point far from the cloud is added so that it ends up in a tile of its own, the single
    // tile expected to stay uncompressed.
    points_and_a_stray.push_back({500, 500, 500, 1, 2, 3});
    const std::vector<std::pair<std::string, fs::path>> inputs = {
        {"csv", write_cloud_csv(dir->path() / "draco.csv", points_and_a_stray, true)},
        {"las", write_las(dir->path() / "draco.las", points_and_a_stray, 3, 3)}};
    for (const auto &[format, input] : inputs) {
        SCOPED_TRACE(format);
        const nlohmann::json params = {{"max_points_per_tile", 1000}, {"max_level", 4}};
        nlohmann::json draco_params = params;
        draco_params["use_draco"] = true;
        const Conversion plain = convert(dir->path(), format, "3dtiles", input, "artifact", params);
        const Conversion draco = convert(dir->path(), format, "3dtiles", input, "artifact", draco_params);
        ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
        ASSERT_EQ(draco.run.exit_code, 0) << draco.run.err;
        // Compression must not change what the run reports, only how tile contents are encoded.
        EXPECT_EQ(draco.result["warnings"], plain.result["warnings"]);
        EXPECT_EQ(draco.result["counts"], plain.result["counts"]);
        const auto tileset = nlohmann::json::parse(read_file(draco.output / "tileset.json"));
        EXPECT_EQ(tileset["extensionsUsed"], nlohmann::json::array({"3DTILES_draco_point_compression"}));
        EXPECT_EQ(tileset["extensionsRequired"], nlohmann::json::array({"3DTILES_draco_point_compression"}));
        // Identical root subtrees mean the same boxes, errors and content URIs. This lets each
        // Draco tile be matched with the plain tile of the same URI.
        EXPECT_EQ(tileset["root"], nlohmann::json::parse(read_file(plain.output / "tileset.json"))["root"]) << "the same tiles";
        std::uintmax_t plain_bytes = 0, draco_bytes = 0;
        std::uint64_t points = 0, plain_tiles = 0;
        for (const TileVisit &visit : collect_tiles(tileset["root"])) {
            if (!visit.tile->contains("content")) continue;
            const std::string uri = (*visit.tile)["content"]["uri"];
            const PntsContent want = read_pnts(plain.output / uri), got = read_pnts(draco.output / uri);
            ASSERT_EQ(got.error, "") << uri;
            ASSERT_TRUE(got.has_rgb) << uri;
            ASSERT_EQ(got.count, want.count) << uri;
            // A plain tile in the Draco run is allowed only when it holds at most two points; the
            // test expects exactly one such tile.
            if (!got.draco) {
                EXPECT_LE(got.count, 2u) << uri;
                ++plain_tiles;
            }
            const auto &box = (*visit.tile)["boundingVolume"]["box"];
            double extent = 0;
            // Only the diagonal entries of the box's half-axis matrix are read (x of the first
            // axis, y of the second, z of the third), so the boxes are taken as axis-aligned. The
            // extent is the widest full side.
            for (int a = 0; a < 3; ++a) extent = std::max(extent, 2 * std::fabs(box[3 + a * 4].get<double>()));
            // Draco's 14-bit grid has 16383 steps across the extent, and 0.1 mm of slack is added.
            // For example, a tile 10 m wide allows about 0.61 + 0.1 = 0.71 mm per axis.
            const double step = extent / 16383 + 1e-4;
            std::vector<char> taken(want.count, 0);
            std::size_t unmatched = 0;
            for (std::size_t i = 0; i < got.count; ++i) {
                bool found = false;
                // A greedy match: each decoded point takes the first unused plain point of equal
                // colour within one step on every axis, and `taken` stops a plain point from being
                // matched twice.
                for (std::size_t j = 0; j < want.count && !found; ++j) {
                    if (taken[j] || got.colors[i] != want.colors[j]) continue;
                    const auto &g = got.positions[i], &w = want.positions[j];
                    found = std::fabs(g[0] - w[0]) <= step && std::fabs(g[1] - w[1]) <= step && std::fabs(g[2] - w[2]) <= step;
                    taken[j] = found;
                }
                unmatched += !found;
            }
            EXPECT_EQ(unmatched, 0u) << uri;
            points += got.count;
            plain_bytes += fs::file_size(plain.output / uri);
            draco_bytes += fs::file_size(draco.output / uri);
        }
        EXPECT_EQ(points, points_and_a_stray.size());
        EXPECT_EQ(plain_tiles, 1u) << "the stray point's";
        // Summed over all tiles, the Draco files must be smaller. Random data compresses little,
        // so only a strict decrease is asked for.
        EXPECT_LT(draco_bytes, plain_bytes) << "random points and colours: little to gain, yet some";
    }
}

// Draco rounds each position to its grid, which may lie beyond the outermost point; a viewer culls
// by the box, so every point as decoded lies within its tile's box (float rounding apart), and a
// tile of more than a few points is still compressed. Small tiles of a cloud of some hundred
// metres, in LAS and in csv, and one tile whose extents across differ by a millimetre.
TEST_F(PointCloudTiles, DracoPointsAsDecodedLieWithinTheirTilesBoxes) {
    std::vector<CloudPoint> wide;
    unsigned seed = 11;
    // A linear congruential generator, seeded so every run builds the same clouds. It returns 16
    // bits from the middle of the state scaled to 0..1, so both ends are reachable.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return double((seed >> 8) & 0xFFFF) / 65535.0;
    };
    // 30000 points spread over about 365 × 240 × 35 m at large projected-style offsets. Their
    // colours stay below 250 and so fit in 8 bits.
    for (int i = 0; i < 30000; ++i)
        wide.push_back({500000 + 365 * next(), 4300000 + 240 * next(), 20 + 35 * next(), std::uint16_t(i % 250),
                        std::uint16_t((i * 7) % 250), std::uint16_t((i * 13) % 250)});
    // Over a square, in one tile, 100 m one way and 99.999 m the other: a grid whose step fits one
    // extent misses the other by a hair.
    std::vector<CloudPoint> square = {{100, 200, 0, 10, 20, 30}, {200, 299.999, 1, 10, 20, 30}};
    // The two fixed corner points pin the square's extents at exactly 100 m and 99.999 m. The
    // random points are rounded to the millimetre and stay inside those corners.
    for (int i = 0; i < 20000; ++i)
        square.push_back({100 + std::round(100000 * next()) / 1000, 200 + std::round(99999 * next()) / 1000,
                          std::round(1000 * next()) / 1000, 10, 20, 30});
    struct Input {
        std::string name, format;
        fs::path path;
        std::size_t points;
    };
    const std::vector<Input> inputs = {
        {"csv", "csv", write_cloud_csv(dir->path() / "wide.csv", wide, true), wide.size()},
        {"las", "las", write_las(dir->path() / "wide.las", wide, 2, 2), wide.size()},
        {"a dense square", "csv", write_cloud_csv(dir->path() / "square.csv", square, true), square.size()}};
    for (const auto &[name, format, input, expected_points] : inputs) {
        SCOPED_TRACE(name);
        // The square is told apart from the wide cloud by its point count (20002 against 30000).
        // It gets a per-tile cap of 50000, so all of its points fall in one tile.
        const bool one_tile = expected_points == square.size();
        const Conversion c = convert(dir->path(), format, "3dtiles", input, "artifact",
                                     {{"max_points_per_tile", one_tile ? 50000 : 1000}, {"use_draco", true}, {"src_epsg", nullptr}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
        std::size_t tiles = 0, compressed = 0, outside = 0;
        std::uint64_t points = 0;
        double worst = 0;
        std::string worst_tile;
        for (const TileVisit &visit : collect_tiles(tileset["root"])) {
            if (!visit.tile->contains("content")) continue;
            const std::string uri = (*visit.tile)["content"]["uri"];
            const PntsContent content = read_pnts(c.output / uri);
            ASSERT_EQ(content.error, "") << uri;
            ++tiles;
            compressed += content.draco;
            points += content.count;
            // Every tile of 100 points or more must be compressed; only smaller ones may be left
            // plain.
            EXPECT_TRUE(content.draco || content.count < 100) << uri << " of " << content.count << " points left plain";
            const auto &box = (*visit.tile)["boundingVolume"]["box"];
            // Positions are floats from the tile's centre: a decoded one may be off by a float's
            // rounding or two (some micrometres in a tile of a hundred metres), never by more.
            double half = 0;
            // The largest half-extent of the tile, again read from the diagonal of the half-axis
            // matrix.
            for (int a = 0; a < 3; ++a) half = std::max(half, std::fabs(box[3 + a * 4].get<double>()));
            // The allowance scales with the tile: four float roundings of its half-size. For
            // example, a half-size of 50 m gives 4 × 1.19e-7 × 50 ≈ 24 µm.
            const double rounding = 4 * std::numeric_limits<float>::epsilon() * half;
            for (const auto &p : content.positions) {
                double beyond = 0;
                // How far the point lies outside the box on its worst axis. A value of zero or
                // less means inside.
                for (int a = 0; a < 3; ++a)
                    beyond = std::max(beyond, std::fabs(p[a] - box[a].get<double>()) - std::fabs(box[3 + a * 4].get<double>()));
                if (beyond > rounding) {
                    ++outside;
                    if (beyond > worst) worst = beyond, worst_tile = uri;
                }
            }
        }
        EXPECT_EQ(points, expected_points);
        EXPECT_GT(tiles, one_tile ? 0u : 20u);
        // At least three quarters of the tiles must be Draco, so small plain tiles are allowed but
        // cannot be the rule.
        EXPECT_GE(compressed * 4, tiles * 3) << "tiles of a few points stay plain";
        EXPECT_EQ(outside, 0u) << "the farthest " << worst << " m beyond the box of " << worst_tile;
    }
}

TEST_F(PointCloudTiles, MaxLevelCapsTheDepthAndKeepsEveryPoint) {
    const fs::path input = write_cloud_csv(dir->path() / "cap.csv", cloud, true);
    // With a single level allowed, the tree may be no deeper than the root's children, however
    // full they get.
    const Conversion c = convert(dir->path(), "csv", "3dtiles", input, "artifact",
                                 {{"max_points_per_tile", 1000}, {"max_level", 1}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    TreeCheck tree = check_tree(c.output, 1000, 1);
    // Depth exactly one shows the 20000 points did split, and the cap stopped any further
    // splitting even though depth-one tiles then exceed 1000 points.
    EXPECT_EQ(tree.depth, 1);
    EXPECT_EQ(tree.points, cloud.size());
}

TEST_F(PointCloudTiles, AnchorGivesTheRootTransform) {
    const fs::path input = write_cloud_csv(dir->path() / "anchored.csv", cloud, true);
    const Conversion c = convert(dir->path(), "csv", "3dtiles", input, "artifact",
                                 {{"anchor_lon", 0.0}, {"anchor_lat", 0.0}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
    const auto &m = tileset["root"]["transform"];
    ASSERT_EQ(m.size(), 16u);
    // At longitude 0, latitude 0: east = +y, north = +z, up = +x, origin on the equator.
    const std::vector<double> expected = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 6378137, 0, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i].get<double>(), expected[i], 1e-6) << i;
}

// Coordinates of no known system may lie anywhere (here a projected survey's metres): the anchor
// alone puts their centre at the anchor, never their far-away origin.
TEST_F(PointCloudTiles, AnchorPlacesTheCloudsCentreAtTheAnchor) {
    std::vector<CloudPoint> survey;
    struct {
        // The survey's axis-aligned bounds in source coordinates. Their middle is the centre the
        // engine is expected to put at the anchor.
        double min[3] = {1e300, 1e300, 1e300}, max[3] = {-1e300, -1e300, -1e300};
    } box;
    for (std::size_t i = 0; i < 2000; ++i) {
        CloudPoint p = cloud[i];
        p.x += 440000;
        p.y += 4420000;
        survey.push_back(p);
        const double v[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) box.min[k] = std::min(box.min[k], v[k]), box.max[k] = std::max(box.max[k], v[k]);
    }
    // The tiles hold positions relative to this centre, and it is added back before comparing with
    // the survey.
    const double centre[3] = {(box.min[0] + box.max[0]) / 2, (box.min[1] + box.max[1]) / 2, (box.min[2] + box.max[2]) / 2};
    const double lon = 116.4, lat = 39.9, alt = 50;
    OGRSpatialReferenceH geodetic = OSRNewSpatialReference(nullptr), ecef = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(geodetic, 4979);
    OSRImportFromEPSG(ecef, 4978);
    // Longitude, latitude and height are given in that order, so GIS order must be set on the
    // geodetic system, as in `worst_placement`.
    OSRSetAxisMappingStrategy(geodetic, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH to_ecef = OCTNewCoordinateTransformation(geodetic, ecef);
    double anchor[3] = {lon, lat, alt};
    OCTTransform(to_ecef, 1, &anchor[0], &anchor[1], &anchor[2]);
    OCTDestroyCoordinateTransformation(to_ecef);
    OSRDestroySpatialReference(geodetic);
    OSRDestroySpatialReference(ecef);

    const fs::path las = write_las(dir->path() / "survey.las", survey, 2, 3);
    const fs::path csv = write_cloud_csv(dir->path() / "survey.csv", survey, true);
    for (const auto &[format, input] : std::vector<std::pair<std::string, fs::path>>{{"las", las}, {"csv", csv}}) {
        SCOPED_TRACE(format);
        const Conversion c = convert(dir->path(), format, "3dtiles", input, "artifact",
                                     {{"anchor_lon", lon}, {"anchor_lat", lat}, {"anchor_alt", alt}, {"max_points_per_tile", 1000}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
        const auto &m = tileset["root"]["transform"];
        ASSERT_EQ(m.size(), 16u);
        // The transform's translation (entries 12 to 14) must be the anchor's ECEF position, to
        // within a millimetre.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[12 + i].get<double>(), anchor[i], 1e-3) << "the frame stands at the anchor";
        TreeCheck tree = check_tree(c.output, 1000, 12);
        // Taken through the transform, every point lies within the cloud's own size of the anchor.
        const double reach = std::hypot(box.max[0] - box.min[0], box.max[1] - box.min[1], box.max[2] - box.min[2]) / 2 + 0.01;
        // Every point placed through the transform must lie within half the bounds' diagonal, plus
        // 1 cm, of the anchor. That holds only if the cloud's centre, not its far-off origin, sits
        // there.
        double farthest = 0;
        for (const auto &p : tree.positions) {
            double placed[3];
            // Row r of the column-major product, as in `worst_placement`.
            for (int r = 0; r < 3; ++r)
                placed[r] = m[r].get<double>() * p[0] + m[4 + r].get<double>() * p[1] + m[8 + r].get<double>() * p[2] + m[12 + r].get<double>();
            farthest = std::max(farthest, std::hypot(placed[0] - anchor[0], placed[1] - anchor[1], placed[2] - anchor[2]));
        }
        EXPECT_LE(farthest, reach);
        // The tiles hold the points less their centre.
        for (auto &p : tree.positions)
            for (int k = 0; k < 3; ++k) p[k] += centre[k];
        // Colours are compared for the LAS input only; for csv only positions are checked.
        expect_same_points(tree, survey, format == "las");
    }
}

// Records a LAS file holds beyond the count its header gives are not read, and that is told.
TEST_F(PointCloudTiles, LasRecordsBeyondTheHeadersCountAreTold) {
    const std::vector<CloudPoint> points(cloud.begin(), cloud.begin() + 3000);
    const fs::path input = write_las(dir->path() / "undercounted.las", points, 2, 3);
    std::string bytes = read_file(input);
    // The header is made to count 2000 of the 3000 records written.
    const std::uint32_t counted = 2000;
    // Offset 107 of the LAS header holds the legacy point-record count. `trunc` rewrites the file
    // with the same length and only this field changed.
    std::memcpy(bytes.data() + 107, &counted, sizeof counted);
    std::ofstream(input, std::ios::binary | std::ios::trunc) << bytes;
    const Conversion c = convert(dir->path(), "las", "3dtiles", input, "artifact", {{"max_points_per_tile", 1000}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_EQ(c.result["counts"]["points"], 2000);
    EXPECT_NE(c.result["warnings"].dump().find("1000 point records after the 2000 the LAS header counts were not read"),
              std::string::npos)
        << c.result["warnings"];
}

TEST_F(PointCloudTiles, SourceEpsgPlacesPointsWhereGdalPutsThem) {
    std::vector<CloudPoint> geo;
    // A grid of 60 columns by 50 rows, 1e-4 degrees apart, near Beijing, with heights cycling from
    // 40 to 46 m.
    for (int i = 0; i < 3000; ++i)
        geo.push_back({116.39 + (i % 60) * 1e-4, 39.90 + (i / 60) * 1e-4, 40.0 + (i % 7), 10, 20, 30});
    const fs::path input = dir->path() / "geo.csv";
    {
        std::ofstream out(input);
        out << "lon,lat,alt\n";
        // Twelve significant digits keep each 1e-4 degree step exact in the text, so the engine
        // and GDAL start from the same numbers.
        out.precision(12);
        for (const auto &p : geo) out << p.x << "," << p.y << "," << p.z << "\n";
    }
    const Conversion c = convert(dir->path(), "csv", "3dtiles", input, "artifact",
                                 {{"src_epsg", 4979}, {"max_points_per_tile", 1000}});
    ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
    const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
    const auto &m = tileset["root"]["transform"];
    ASSERT_EQ(m.size(), 16u);

    OGRSpatialReferenceH src = OSRNewSpatialReference(nullptr), ecef = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(src, 4979);
    OSRImportFromEPSG(ecef, 4978);
    // Columns hold lon, lat, alt, so traditional GIS order matches them for EPSG:4979.
    OSRSetAxisMappingStrategy(src, OAMS_TRADITIONAL_GIS_ORDER);
    OGRCoordinateTransformationH t = OCTNewCoordinateTransformation(src, ecef);
    std::vector<std::array<double, 3>> expected;
    for (const auto &p : geo) {
        double x = p.x, y = p.y, z = p.z;
        OCTTransform(t, 1, &x, &y, &z);
        expected.push_back({x, y, z});
    }
    OCTDestroyCoordinateTransformation(t);
    OSRDestroySpatialReference(src);
    OSRDestroySpatialReference(ecef);

    TreeCheck tree = check_tree(c.output, 1000, 12);
    ASSERT_EQ(tree.positions.size(), geo.size());
    // Every tile point, taken through the root transform, is one of GDAL's ECEF points (to 1 cm).
    std::vector<std::array<double, 3>> placed;
    // Places each tile point through the column-major root transform, then checks its nearest GDAL
    // point. One centimetre covers the float storage of points relative to the tile.
    for (const auto &p : tree.positions)
        placed.push_back({m[0].get<double>() * p[0] + m[4].get<double>() * p[1] + m[8].get<double>() * p[2] + m[12].get<double>(),
                          m[1].get<double>() * p[0] + m[5].get<double>() * p[1] + m[9].get<double>() * p[2] + m[13].get<double>(),
                          m[2].get<double>() * p[0] + m[6].get<double>() * p[1] + m[10].get<double>() * p[2] + m[14].get<double>()});
    double worst = 0;
    for (const auto &p : placed) {
        double nearest = 1e300;
        for (const auto &e : expected)
            nearest = std::min(nearest, std::hypot(p[0] - e[0], p[1] - e[1], p[2] - e[2]));
        worst = std::max(worst, nearest);
    }
    EXPECT_LT(worst, 0.01);
}

// GeoKeys naming a projected system by its EPSG code (ProjectedCSTypeGeoKey).
LasRecord geokeys_for(std::uint16_t epsg) {
    // The GeoKey directory is laid out as unsigned shorts in groups of four. The last group
    // carries `epsg` as its value, and the shorts are stored in the host's byte order.
    const std::uint16_t keys[] = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, epsg};
    // 34735 is the record id under which the LAS writer stores these bytes.
    return {34735, std::string(reinterpret_cast<const char *>(keys), sizeof keys)};
}

std::string wkt_of(int epsg) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, epsg);
    char *text = nullptr;
    const char *options[] = {"FORMAT=WKT1", nullptr};
    // Exported as WKT1. GDAL allocates the text, which must then be released with `CPLFree`, not
    // `free` or `delete`.
    OSRExportToWktEx(srs, &text, options);
    std::string wkt = text;
    CPLFree(text);
    OSRDestroySpatialReference(srs);
    // The record's text is stored with a trailing NUL byte.
    return wkt + std::string(1, '\0');
}

// Heights above a vertical datum PROJ can reach are placed through it; where it cannot (NAVD88
// without its geoid grid), they are taken as they are, and that is told.
TEST_F(PointCloudTiles, AVerticalDatumOutOfReachIsTold) {
    std::vector<CloudPoint> geo;
    for (int i = 0; i < 500; ++i) geo.push_back({-100.0 + (i % 25) * 1e-4, 40.0 + (i / 25) * 1e-4, 100.0 + (i % 7), 0, 0, 0});
    const fs::path input = dir->path() / "heights.csv";
    {
        std::ofstream out(input);
        out << "lon,lat,alt\n";
        out.precision(12);
        for (const auto &p : geo) out << p.x << "," << p.y << "," << p.z << "\n";
    }
    struct Case {
        // Each case is a compound system whose height part needs a datum transform on top of the
        // horizontal one.
        int epsg;  // a compound system: NAD83 + NAVD88 height, WGS 84 + EGM96 height
        bool told;
    };
    for (const Case &k : std::vector<Case>{{5498, true}, {9707, false}}) {
        SCOPED_TRACE(k.epsg);
        const Conversion c = convert(dir->path(), "csv", "3dtiles", input, "artifact", {{"src_epsg", k.epsg}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["warnings"].dump().find("vertical datum of ") != std::string::npos, k.told) << c.result["warnings"];
        // Where the datum is out of reach, heights are taken as given, so placement is not
        // compared with GDAL, which may treat them differently.
        if (k.told) continue;
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
        // No per-tile cap is passed for this 500-point run, so the check allows up to 50000 points
        // per tile.
        const TreeCheck tree = check_tree(c.output, 50000, 12);
        // Where PROJ can reach the datum, the engine's placement must agree with GDAL's for the
        // same compound code to within 1 cm.
        EXPECT_LT(worst_placement(tileset["root"]["transform"], tree, geo, k.epsg), 0.01);
    }
}

TEST_F(PointCloudTiles, LasFilesArePlacedInTheCoordinateSystemTheyName) {
    // Metres of UTM zone 50N near Beijing; as earth-centred coordinates they would sit deep inside
    // the earth, far from where they belong.
    std::vector<CloudPoint> utm;
    for (std::size_t i = 0; i < 2000; ++i) {
        CloudPoint p = cloud[i];
        p.x += 440000;
        p.y += 4420000;
        utm.push_back(p);
    }
    struct Case {
        std::string name;
        fs::path input;
        nlohmann::json src_epsg;
        int expected_epsg;
    };
    // The first two cases write LAS 1.4 point format 7 with the WKT in a normal record and in an
    // extended record. The other two use GeoKeys in LAS 1.2 format 2. In the last case the file
    // names zone 51 while `src_epsg` names zone 50.
    const std::vector<Case> cases = {
        {"WKT record", write_las(dir->path() / "wkt.las", utm, 4, 7, {{2112, wkt_of(32650)}}), nullptr, 32650},
        {"WKT in an extended record", write_las(dir->path() / "ewkt.las", utm, 4, 7, {{2112, wkt_of(32650), true}}), nullptr, 32650},
        {"GeoKeys", write_las(dir->path() / "keys.las", utm, 2, 2, {geokeys_for(32650)}), nullptr, 32650},
        {"src_epsg overrides the file", write_las(dir->path() / "other.las", utm, 2, 2, {geokeys_for(32651)}), 32650, 32650},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const Conversion c = convert(dir->path(), "las", "3dtiles", k.input, "artifact",
                                     {{"src_epsg", k.src_epsg}, {"max_points_per_tile", 1000}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(c.result["warnings"].dump().find("not georeferenced"), std::string::npos) << c.result["warnings"].dump();
        // An extended record placed after the points must not be taken for leftover point records.
        EXPECT_EQ(c.result["warnings"].dump().find("not read"), std::string::npos) << "extended records are no points";
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
        ASSERT_TRUE(tileset["root"].contains("transform"));
        const TreeCheck tree = check_tree(c.output, 1000, 12);
        ASSERT_EQ(tree.positions.size(), utm.size());
        EXPECT_LT(worst_placement(tileset["root"]["transform"], tree, utm, k.expected_epsg), 0.01);

        const EngineRun probe = run_engine({"probe", "--input", k.input.string(), "--output", (dir->path() / "probe.json").string()});
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
        const auto doc = nlohmann::json::parse(read_file(dir->path() / "probe.json"));
        // `probe` is given no `src_epsg`, so it reports the system the file itself names, zone 51
        // in the override case, while the tiles follow the parameter.
        EXPECT_EQ(doc["crs"]["id"], k.name == "src_epsg overrides the file" ? "EPSG:32651" : "EPSG:32650") << doc.dump();
    }
}

TEST_F(PointCloudTiles, PointsInNoCoordinateSystemStayLocalWithAWarning) {
    const fs::path las = write_las(dir->path() / "local.las", std::vector<CloudPoint>(cloud.begin(), cloud.begin() + 2000), 2, 2);
    const fs::path csv = write_cloud_csv(dir->path() / "local.csv", std::vector<CloudPoint>(cloud.begin(), cloud.begin() + 2000), true);
    for (const auto &[format, input] : std::vector<std::pair<std::string, fs::path>>{{"las", las}, {"csv", csv}}) {
        SCOPED_TRACE(format);
        const Conversion c = convert(dir->path(), format, "3dtiles", input, "artifact", {{"max_points_per_tile", 1000}});
        ASSERT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_NE(c.result["warnings"].dump().find("not georeferenced"), std::string::npos) << c.result["warnings"].dump();
        const auto tileset = nlohmann::json::parse(read_file(c.output / "tileset.json"));
        // Without a known system no root transform is written, so the points stay in their own
        // local frame.
        EXPECT_FALSE(tileset["root"].contains("transform"));
    }
    const EngineRun probe = run_engine({"probe", "--input", las.string(), "--output", (dir->path() / "local.json").string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // `probe` likewise reports no coordinate system, and `crs` is null rather than absent or
    // empty.
    EXPECT_TRUE(nlohmann::json::parse(read_file(dir->path() / "local.json"))["crs"].is_null());
}

TEST_F(PointCloudTiles, AnUnreadableCoordinateSystemFailsTheRun) {
    // A WKT record that cannot be parsed, in a LAS 1.4 format 7 file.
    const fs::path input = write_las(dir->path() / "bad-crs.las", std::vector<CloudPoint>(cloud.begin(), cloud.begin() + 100), 4, 7,
                                     {{2112, std::string("PROJCS[\"broken\", nonsense")}});
    const Conversion c = convert(dir->path(), "las", "3dtiles", input, "artifact");
    EXPECT_NE(c.run.exit_code, 0);
    EXPECT_NE(c.result.value("error", "").find("set src_epsg"), std::string::npos) << c.result.dump();
    // A failed run leaves no output directory. Naming a system with `src_epsg` overrides the
    // unreadable one, and the same file then converts.
    EXPECT_FALSE(fs::exists(c.output));
    const Conversion named = convert(dir->path(), "las", "3dtiles", input, "artifact", {{"src_epsg", 32650}});
    EXPECT_EQ(named.run.exit_code, 0) << named.run.err;
}

}  // namespace
}  // namespace engine_test
