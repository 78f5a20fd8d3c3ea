#include "engine/terrain/terrain_tiles.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/files.h"
#include "engine/common/parallel.h"
#include "engine/terrain/adaptive_tin.h"
#include "engine/terrain/dem_reader.h"
#include "engine/terrain/quantized_mesh.h"
#include "engine/terrain/tile_pyramid.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

// Zig-zag coded meshes gain little from deflate's slowest search, and take it longest.
constexpr int kMeshCompression = 6;
// Tiles one worker takes together, one above the other: they share the DEM's blocks and their
// column's folder.
constexpr int kTilesPerTask = 8;
// What a worker holds for each sample of its tile, about: positions, heights, flags, and for a
// triangulation its errors and the corners of its triangles.
constexpr std::uint64_t kBytesPerSample = 64;
// The most the workers' tiles take together, when one tile alone takes less.
constexpr std::uint64_t kWorkerBytes = std::uint64_t{256} << 20;

Status write_tile(const fs::path &path, const std::string &bytes, bool gzip, int level) {
    if (!gzip) return write_text_file(path, bytes);
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return make_error("cannot start gzip compression");
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) return make_error("gzip compression failed");
    return write_text_file(path, out);
}

// The tasks of one level: runs of kTilesPerTask tiles up a column, numbered on from `first` across
// the level's columns, a band of rows after another (a DEM's pixels are stored by rows). Workers at
// once thus write to different columns' folders, which a file system locks while it adds a file.
struct LevelTasks {
    TileRange range;
    TileRange children;  // of the level below, for the heightmaps' child masks
    std::uint64_t first = 0;

    std::uint64_t columns() const { return static_cast<std::uint64_t>(range.end_x - range.start_x + 1); }
    std::uint64_t bands() const { return static_cast<std::uint64_t>((range.end_y - range.start_y) / kTilesPerTask + 1); }
    std::uint64_t count() const { return columns() * bands(); }
};

// What one worker keeps between its tiles.
struct Worker {
    std::unique_ptr<DemReader> reader;
    std::vector<double> heights;
    std::optional<AdaptiveTin> tin;
    TileTally tally;
};

}  // namespace

void TileTally::add(const TileTally &other) {
    tiles += other.tiles;
    triangles += other.triangles;
    raised += other.raised;
    worst_error = std::max(worst_error, other.worst_error);
    if (on_dem.size() < other.on_dem.size()) on_dem.resize(other.on_dem.size(), 0);
    for (std::size_t z = 0; z < other.on_dem.size(); ++z) on_dem[z] += other.on_dem[z];
    range.samples += other.range.samples;
    range.beyond += other.range.beyond;
    range.lowest = std::min(range.lowest, other.range.lowest);
    range.highest = std::max(range.highest, other.range.highest);
}

Result<TileTally> write_terrain_tiles(const DemSource &dem, const TerrainOptions &options, const fs::path &out, unsigned workers,
                                      const ProgressSpan &writing) {
    const GeoBounds &bounds = dem.bounds();
    std::vector<LevelTasks> levels;
    std::uint64_t tasks = 0, total = 0;
    for (int z = options.min_zoom; z <= options.max_zoom; ++z) {
        LevelTasks level;
        level.range = tile_range(bounds, z);
        if (z < options.max_zoom) level.children = tile_range(bounds, z + 1);
        if (level.range.empty()) continue;
        level.first = tasks;
        tasks += level.count();
        total += level.range.count();
        levels.push_back(level);
        // The columns' folders first, so the workers only write files.
        std::error_code ec;
        for (int unwrapped = level.range.start_x; unwrapped <= level.range.end_x; ++unwrapped) {
            const int x = level.range.wrapped(unwrapped);
            fs::create_directories(out / std::to_string(z) / std::to_string(x), ec);
            if (ec) return make_error("cannot create terrain folder " + std::to_string(z) + "/" + std::to_string(x) + ": " + ec.message());
        }
    }

    const int n = options.grid;
    const int compression = options.adaptive ? kMeshCompression : Z_BEST_COMPRESSION;
    // Each worker holds a tile's samples several times over (positions, heights, the triangulation's
    // errors): with the largest grids, fewer workers, so that memory does not grow with processors.
    const std::uint64_t per_worker = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n) * kBytesPerSample;
    const std::uint64_t affordable = std::max<std::uint64_t>(1, kWorkerBytes / per_worker);
    workers = static_cast<unsigned>(std::clamp<std::uint64_t>(std::min(tasks, affordable), 1, std::max(workers, 1u)));
    std::vector<Worker> states(workers);
    // Tiles are counted as they are written, under one lock, so the progress lines only go up.
    std::mutex progress_mutex;
    std::uint64_t done = 0;
    const auto written = [&] {
        std::lock_guard lock(progress_mutex);
        writing(static_cast<double>(++done) / static_cast<double>(std::max<std::uint64_t>(total, 1)));
    };

    TRY(parallel_for(static_cast<std::size_t>(tasks), workers, [&](std::size_t task, unsigned worker) -> Status {
        Worker &state = states[worker];
        // Made on the thread that uses them: GDAL's coordinate transformations keep to their thread.
        if (!state.reader) {
            state.reader = TRY(dem.reader());
            state.tally.on_dem.assign(static_cast<std::size_t>(options.max_zoom) + 1, 0);
            if (options.adaptive) state.tin.emplace(n);
        }
        const auto level = std::upper_bound(levels.begin(), levels.end(), static_cast<std::uint64_t>(task),
                                            [](std::uint64_t t, const LevelTasks &l) { return t < l.first; }) - 1;
        const TileRange &r = level->range;
        const int z = r.zoom;
        const std::uint64_t within = task - level->first;
        const int x = r.wrapped(r.start_x + static_cast<int>(within % level->columns()));
        const int from = r.start_y + static_cast<int>(within / level->columns()) * kTilesPerTask;
        const int to = std::min(r.end_y, from + kTilesPerTask - 1);
        const double size = tile_size_degrees(z);
        const double level_error = options.max_error * std::ldexp(1.0, options.max_zoom - z);
        TileTally &tally = state.tally;
        std::vector<double> &heights = state.heights;
        const fs::path column = out / std::to_string(z) / std::to_string(x);
        for (int y = from; y <= to; ++y) {
            const double west = -180 + x * size, south = -90 + y * size;
            TRY(state.reader->sample(west, south, size, n, heights));
            for (double h : heights)
                if (!std::isnan(h)) ++tally.on_dem[static_cast<std::size_t>(z)];
            std::string bytes;
            if (options.adaptive) {
                for (double &h : heights)
                    if (std::isnan(h)) h = 0;  // as heightmap tiles have it: no DEM, 0 m
                state.tin->measure(heights);
                const TinMesh mesh = state.tin->mesh(level_error, options.max_triangles);
                if (mesh.max_error > level_error) {
                    ++tally.raised;
                    tally.worst_error = std::max(tally.worst_error, mesh.max_error);
                }
                tally.triangles += mesh.triangles.size() / 3;
                bytes = quantized_mesh_tile(mesh, heights, n, west, south, size);
            } else {
                // Child mask: southwest 1, southeast 2, northwest 4, northeast 8.
                const TileRange &children = level->children;
                std::uint8_t mask = 0;
                if (children.contains(2 * x, 2 * y)) mask |= 1;
                if (children.contains(2 * x + 1, 2 * y)) mask |= 2;
                if (children.contains(2 * x, 2 * y + 1)) mask |= 4;
                if (children.contains(2 * x + 1, 2 * y + 1)) mask |= 8;
                bytes = heightmap_tile(heights, n, mask, tally.range);
            }
            TRY(write_tile(column / (std::to_string(y) + ".terrain"), bytes, options.gzip, compression));
            ++tally.tiles;
            written();
        }
        return {};
    }));

    TileTally tally;
    tally.on_dem.assign(static_cast<std::size_t>(options.max_zoom) + 1, 0);
    for (const Worker &state : states) tally.add(state.tally);
    return tally;
}

}  // namespace vaxo::engine
