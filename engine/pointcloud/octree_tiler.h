#pragma once
// Octree of point tiles with additive refinement: every tile holds at most max_points_per_tile
// points (a random sample of its region; the rest goes to its children), down to max_level, where
// what is left is cut by count into tiles of the same region. Inputs larger than the memory budget are split in streaming
// passes over spill files, so memory stays bounded whatever the input size. The first split reads
// and distributes with every worker, and the tiles below it are then built by the workers side by
// side, each within its share of the memory budget.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/progress.h"
#include "engine/pointcloud/pnts_writer.h"
#include "engine/pointcloud/point.h"

namespace vaxo::engine {

struct TilerOptions {
    std::uint64_t max_points_per_tile = 50000;
    int max_level = 12;
    std::uint64_t memory_points = 1'000'000;   // largest region a worker tiles in memory
    std::size_t spill_buffer_points = 262'144; // points a worker buffers before spill files are appended
    unsigned workers = 1;
    bool draco = false;  // contents as Draco streams
    // Subtracted from every position the tiles are written with (content and volumes), so the
    // tileset's own origin lies there.
    Vec3 origin{0, 0, 0};
};

struct Cube {
    double min[3] = {0, 0, 0};
    double size = 1;
    Cube child(int octant) const;
};

struct TileNode {
    std::string name;  // "r" followed by the octant digits from the root
    int level = 0;
    Cube cube;
    std::uint64_t content_points = 0;
    Bounds3 content_bounds;
    std::array<std::unique_ptr<TileNode>, 8> children;
    // Where space cannot split the points any further (at max_level), what is beyond
    // max_points_per_tile goes to further tiles of the same region and level, listed beside this
    // one in its parent.
    std::vector<std::unique_ptr<TileNode>> parts;

    Bounds3 subtree_bounds() const;
};

struct TilerStats {
    std::uint64_t tiles = 0, points = 0;
    int depth = 0;
};

class OctreeTiler {
public:
    OctreeTiler(TilerOptions options, std::filesystem::path content_dir, std::filesystem::path work_dir,
                PntsColor color, ProgressSpan progress);

    // Tiles the `count` points the source holds within `bounds` (reading it two or three times);
    // pnts files go to the content directory as <name>.pnts.
    Result<std::unique_ptr<TileNode>> run(const PointReader &source, std::uint64_t count, const Bounds3 &bounds);
    // The same for points in spill files, which are emptied (not removed) as the last pass reads them.
    Result<std::unique_ptr<TileNode>> run(const std::vector<std::filesystem::path> &spills, std::uint64_t count,
                                          const Bounds3 &bounds);
    const TilerStats &stats() const { return m_stats; }

private:
    // `buffer` holds the points of a region tiled in memory; it is kept for the next call.
    Status build(const std::filesystem::path &spill, std::uint64_t count, TileNode &node, std::vector<Point> &buffer);
    Status build_in_memory(std::span<Point> points, TileNode &node);
    Status split_streaming(const PointReader &source, TileNode &node, unsigned workers);
    Status write_content(TileNode &node, std::span<const Point> points);
    Status write_content_from_spill(TileNode &node, const std::filesystem::path &spill, std::uint64_t count);
    // Writes the `count` points of `given` into `sorted` in key order, through bucket files named
    // after `stem` (see point_key).
    Status sort_spill(const std::filesystem::path &given, std::uint64_t count, const std::filesystem::path &sorted,
                      const std::string &stem);
    Status cut_content_from_spill(TileNode &node, const std::filesystem::path &spill, std::uint64_t count);
    // The node, or its next part, for the points from `first` on.
    TileNode &part_for(TileNode &node, std::uint64_t first);
    void account(std::uint64_t points, int level);

    TilerOptions m_options;
    std::filesystem::path m_content_dir, m_work_dir;
    PntsColor m_color;
    ProgressSpan m_progress;
    std::uint64_t m_total = 0;
    std::mutex m_stats_mutex;  // the workers account for their tiles
    TilerStats m_stats;
};

// The tileset's tile tree; leaves have geometric error 0, inner tiles roughly their point spacing.
nlohmann::ordered_json tile_json(const TileNode &node, double parent_error, const Vec3 &origin = {});

// Removes tiles without content and without children.
void prune_empty(TileNode &node);

}  // namespace vaxo::engine
