// The octree tiler, in memory and through spill files, with a tiny memory budget so the streaming
// split runs on a small cloud.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/pointcloud/las_points.h"
#include "engine/pointcloud/octree_tiler.h"
#include "engine/pointcloud/spill_file.h"
#include "engine/tiles/tileset_json.h"
#include "support/fixtures.h"
#include "support/run_engine.h"
#include "support/tiles_reader.h"

namespace vaxo::engine {
namespace {

// Totals gathered by walk: points read from content files, tiles that have content, and the
// deepest level reached.
struct Walk {
    std::uint64_t points = 0, tiles = 0;
    int depth = 0;
};

// Visits a tile, its occupied octants and each octant's parts, reading every tile with content
// back from <name>.pnts. Each file must parse and hold exactly content_points points, all inside
// the tile's subtree box. Below max_level a tile may hold no more than max_points_per_tile; at
// max_level the count is not checked here.
void walk(const TileNode &node, const std::filesystem::path &dir, const TilerOptions &options, Walk &out) {
    out.depth = std::max(out.depth, node.level);
    EXPECT_LE(node.level, options.max_level);
    if (node.content_points > 0) {
        const auto content = engine_test::read_pnts(dir / (node.name + ".pnts"));
        EXPECT_EQ(content.error, "");
        EXPECT_EQ(content.count, node.content_points);
        if (node.level < options.max_level) {
            EXPECT_LE(content.count, options.max_points_per_tile) << node.name;
        }
        const auto box = box_volume(node.subtree_bounds())["box"];
        for (const auto &p : content.positions) EXPECT_TRUE(engine_test::box_contains(box, p)) << node.name;
        out.points += content.count;
        ++out.tiles;
    }
    // children has empty slots for octants with no points; parts are further tiles at the same
    // level as their child, checked and walked like it.
    for (const auto &child : node.children) {
        if (!child) continue;
        walk(*child, dir, options, out);
        for (const auto &part : child->parts) {
            EXPECT_EQ(part->level, child->level);
            walk(*part, dir, options, out);
        }
    }
}

// Tiles the cloud given in `files` work files (as the readers leave it, one file per worker).
Walk tile(const std::vector<engine_test::CloudPoint> &cloud, TilerOptions options, const std::filesystem::path &dir,
          std::size_t files = 1) {
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "work");
    std::vector<Point> points;
    Bounds3 bounds;
    for (const auto &c : cloud) {
        points.push_back({c.x, c.y, c.z, c.r, c.g, c.b, 0});
        bounds.add(c.x, c.y, c.z);
    }
    std::vector<std::filesystem::path> paths;
    for (std::size_t f = 0; f < files; ++f) {
        paths.push_back(dir / "work" / (files == 1 ? std::string("all.pts") : "read-" + std::to_string(f) + ".pts"));
        // Slice f runs from size·f/files to size·(f+1)/files, so the slices cover every point
        // exactly once; 30000 points in 3 files give 0–10000, 10000–20000 and 20000–30000.
        const std::size_t first = points.size() * f / files, last = points.size() * (f + 1) / files;
        EXPECT_TRUE(append_points(paths.back(), points.data() + first, last - first).ok());
    }
    Progress quiet;
    OctreeTiler tiler(options, dir / "out", dir / "work", PntsColor{true, 0}, ProgressSpan(quiet, 0, 100, ""));
    // The tiler gets the work file paths together with the count and bounds taken from the same
    // points.
    auto root = tiler.run(paths, points.size(), bounds);
    EXPECT_TRUE(root.ok()) << root.error();
    Walk out;
    if (!root.ok()) return out;
    walk(**root, dir / "out", options, out);
    // Every tile with content that the walk finds must be one the tiler counted.
    EXPECT_EQ(out.tiles, tiler.stats().tiles);
    return out;
}

TEST(OctreeTiler, StreamingAndInMemoryTilingKeepEveryPointWithinLimits) {
    engine_test::TempDir dir;
    const auto cloud = engine_test::make_cloud(30000, 11);
    struct Case {
        const char *name;
        TilerOptions options;
        std::size_t files;
    };
    // The in-memory cases and the small input use 1'000'000 as the third value where the streaming
    // ones use 2500. Cases named for four workers add a fifth value of 4, and files sets how many
    // work files the input is cut into.
    const Case cases[] = {
        {"in memory", {1000, 8, 1'000'000, 4096}, 1},
        {"streaming, deep", {1000, 12, 2500, 500}, 1},
        {"streaming, shallow grid", {1000, 3, 2500, 500}, 1},
        {"streaming, one level", {1000, 1, 2500, 500}, 1},
        {"four workers, three work files", {1000, 12, 2500, 500, 4}, 3},
        {"four workers, one level", {1000, 1, 2500, 500, 4}, 3},
        {"four workers, small input in many files", {1000, 12, 1'000'000, 4096, 4}, 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto case_dir = dir / k.name;
        const Walk w = tile(cloud, k.options, case_dir, k.files);
        EXPECT_EQ(w.points, cloud.size());
        // The same as depth ≤ max_level.
        EXPECT_EQ(w.depth, std::min(k.options.max_level, w.depth));
        // With more than one level allowed, 30000 points at 1000 per tile are expected to need at
        // least two levels below the root.
        if (k.options.max_level > 1) {
            EXPECT_GE(w.depth, 2);
        }
        // Only the input is left in the work directory: the spill files of the splits are gone.
        std::size_t left = 0;
        // Each entry left must be a plain .pts file, and their number must equal the input files
        // written.
        for (const auto &e : std::filesystem::directory_iterator(case_dir / "work")) {
            EXPECT_EQ(e.path().extension(), ".pts") << e.path();
            EXPECT_FALSE(e.is_directory()) << e.path();
            ++left;
        }
        EXPECT_EQ(left, k.files);
    }
}

TEST(OctreeTiler, TilesStraightFromAnInputReadAgain) {
    // The tiler reads a LAS input itself, once to count and once to distribute, on four workers.
    engine_test::TempDir dir;
    const auto cloud = engine_test::make_cloud(30000, 12);
    const auto las = engine_test::write_las(dir / "cloud.las", cloud, 2, 2);
    auto reader = LasPointReader::open(las.string(), 4000);
    ASSERT_TRUE(reader.ok()) << reader.error();
    Bounds3 bounds;
    for (const auto &c : cloud) bounds.add(c.x, c.y, c.z);
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "work");
    const TilerOptions options{1000, 12, 2500, 500, 4};
    Progress quiet;
    OctreeTiler tiler(options, dir / "out", dir / "work", PntsColor{true, 8}, ProgressSpan(quiet, 0, 100, ""));
    // Here run reads from the LAS reader rather than from work files, so nothing at all may be
    // left in work afterwards.
    auto root = tiler.run(**reader, cloud.size(), bounds);
    ASSERT_TRUE(root.ok()) << root.error();
    Walk w;
    walk(**root, dir / "out", options, w);
    EXPECT_EQ(w.points, cloud.size());
    EXPECT_EQ(w.tiles, tiler.stats().tiles);
    EXPECT_GE(w.depth, 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "work")) << "no spill file left";
}

TEST(OctreeTiler, IdenticalPointsStopAtTheMaximumLevel) {
    engine_test::TempDir dir;
    std::vector<engine_test::CloudPoint> same(5000, {1, 2, 3, 0, 0, 0});
    const TilerOptions options{1000, 5, 2000, 256};
    // 5000 points at one spot cannot be split by space; the tree must still end, keep every point
    // and go no deeper than max_level 5.
    const Walk w = tile(same, options, dir.path());
    EXPECT_EQ(w.points, same.size());
    EXPECT_LE(w.depth, 5);
}

TEST(OctreeTiler, TheSamePointsGiveTheSameTilesInAnyOrder) {
    // The readers leave the points in work files in whatever order the workers happened to read
    // them: the tiles must not depend on it, in memory or streamed.
    engine_test::TempDir dir;
    const auto cloud = engine_test::make_cloud(30000, 21);
    auto shuffled = cloud;
    std::mt19937 rng(3);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const TilerOptions cases[] = {{1000, 12, 1'000'000, 4096, 4}, {1000, 12, 2500, 500, 4}, {1000, 3, 2500, 500, 4}};
    for (const TilerOptions &options : cases) {
        SCOPED_TRACE("memory points " + std::to_string(options.memory_points) + ", max level " + std::to_string(options.max_level));
        const auto a = dir / ("a" + std::to_string(options.memory_points) + "-" + std::to_string(options.max_level));
        const auto b = dir / ("b" + std::to_string(options.memory_points) + "-" + std::to_string(options.max_level));
        // The original order in 3 files is set against a shuffled copy in 5, so both the order and
        // the cut into files differ.
        tile(cloud, options, a, 3);
        tile(shuffled, options, b, 5);
        std::map<std::string, std::string> first, second;
        // Outputs are keyed by file name, so a tile given another name counts as different.
        for (const auto &e : std::filesystem::directory_iterator(a / "out")) first[e.path().filename()] = engine_test::read_file(e.path());
        for (const auto &e : std::filesystem::directory_iterator(b / "out")) second[e.path().filename()] = engine_test::read_file(e.path());
        // More than ten files, so a trivially small output cannot pass.
        EXPECT_GT(first.size(), 10u);
        std::size_t same = 0;
        // Counts names present in both with byte-identical content; together with equal sizes,
        // this means the outputs match file for file.
        for (const auto &[name, bytes] : first) same += second.count(name) && second[name] == bytes;
        EXPECT_EQ(same, first.size());
        EXPECT_EQ(second.size(), first.size());
    }
}

TEST(OctreeTiler, PointsSpaceCannotSplitAreCutByCount) {
    // Thousands of points on one spot reach max_level together: there they are cut into tiles of
    // at most max_points_per_tile, in memory and streamed from a work file alike.
    engine_test::TempDir dir;
    auto cloud = engine_test::make_cloud(3000, 4);
    // 9500 copies of one point join 3000 scattered ones, and no split by space can separate the
    // copies.
    cloud.insert(cloud.end(), 9500, {50, 30, 10, 1, 2, 3});
    struct Case {
        const char *name;
        TilerOptions options;
    };
    const Case cases[] = {
        {"in memory", {1000, 4, 1'000'000, 4096}},
        {"streamed", {1000, 4, 2000, 256}},
        {"streamed on four workers", {1000, 3, 2000, 256, 4}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const auto case_dir = dir / k.name;
        std::filesystem::create_directories(case_dir / "out");
        std::filesystem::create_directories(case_dir / "work");
        std::vector<Point> points;
        Bounds3 bounds;
        for (const auto &c : cloud) {
            points.push_back({c.x, c.y, c.z, c.r, c.g, c.b, 0});
            bounds.add(c.x, c.y, c.z);
        }
        ASSERT_TRUE(append_points(case_dir / "work" / "all.pts", points.data(), points.size()).ok());
        Progress quiet;
        OctreeTiler tiler(k.options, case_dir / "out", case_dir / "work", PntsColor{true, 0}, ProgressSpan(quiet, 0, 100, ""));
        auto root = tiler.run({case_dir / "work" / "all.pts"}, points.size(), bounds);
        ASSERT_TRUE(root.ok()) << root.error();
        std::uint64_t total = 0, largest = 0, tiles = 0;
        // Every file in out is read as point content. Their counts must add up to the input with
        // none over max_points_per_tile, even at max_level, where walk does not check the size.
        for (const auto &entry : std::filesystem::directory_iterator(case_dir / "out")) {
            const auto content = engine_test::read_pnts(entry.path());
            EXPECT_EQ(content.error, "");
            total += content.count;
            largest = std::max(largest, content.count);
            ++tiles;
        }
        EXPECT_EQ(total, points.size());
        EXPECT_LE(largest, k.options.max_points_per_tile);
        EXPECT_EQ(tiles, tiler.stats().tiles);
        Walk w;
        walk(**root, case_dir / "out", k.options, w);
        EXPECT_EQ(w.points, points.size()) << "every tile is in the tree";
        // The tileset lists every content file once.
        const std::string json = tile_json(**root, 1e9).dump();
        std::uint64_t listed = 0;
        for (std::size_t at = json.find("\"uri\""); at != std::string::npos; at = json.find("\"uri\"", at + 1)) ++listed;
        EXPECT_EQ(listed, tiles);
    }
}

TEST(OctreeTiler, GeometricErrorShrinksDownTheTree) {
    // A tree built by hand: a full root cube of side 100, one sparse child in octant 3, and a
    // grandchild under it with no children of its own.
    TileNode root;
    root.name = "r";
    root.cube.size = 100;
    root.content_points = 100;
    root.content_bounds.add(0, 0, 0);
    root.content_bounds.add(100, 100, 100);
    root.children[3] = std::make_unique<TileNode>();
    auto &child = *root.children[3];
    child.name = "r3";
    child.level = 1;
    child.cube = root.cube.child(3);
    child.content_points = 1;  // a sparse child: its own spacing would exceed the parent's
    child.content_bounds.add(60, 60, 10);
    child.children[0] = std::make_unique<TileNode>();
    child.children[0]->name = "r30";
    child.children[0]->content_points = 5;
    child.children[0]->content_bounds.add(55, 55, 5);
    const auto json = tile_json(root, 1000);
    const double e0 = json["geometricError"], e1 = json["children"][0]["geometricError"],
                 e2 = json["children"][0]["children"][0]["geometricError"];
    // The error falls from root to child even though the child's single point would give it a
    // larger spacing, and the childless grandchild gets zero.
    EXPECT_GT(e0, 0);
    EXPECT_LT(e1, e0);
    EXPECT_EQ(e2, 0.0);
    // The content uri is the tile's name with .pnts added.
    EXPECT_EQ(json["children"][0]["content"]["uri"], "r3.pnts");
}

}  // namespace
}  // namespace vaxo::engine
