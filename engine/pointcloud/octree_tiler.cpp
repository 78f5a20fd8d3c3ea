#include "engine/pointcloud/octree_tiler.h"

#include <algorithm>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/common/files.h"
#include "engine/common/parallel.h"
#include "engine/pointcloud/phase_times.h"
#include "engine/pointcloud/spill_file.h"
#include "engine/tiles/tileset_json.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t name_seed(const std::string &name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

double unit(std::uint64_t x) { return static_cast<double>(splitmix(x) >> 11) * 0x1.0p-53; }

// A point's own number, drawn from its values alone: every choice made from it is the same
// whichever worker meets the point and in whatever order, so the same input gives the same tiles.
std::uint64_t point_key(const Point &p) {
    std::uint64_t w[4];
    static_assert(sizeof w == sizeof(Point));
    std::memcpy(w, &p, sizeof w);
    std::uint64_t h = splitmix(w[0]);
    h = splitmix(h ^ w[1]);
    h = splitmix(h ^ w[2]);
    return splitmix(h ^ w[3]);
}

// Puts points into the order of their keys, which no reading order changes (equal keys are equal
// points, whose order does not matter). The keys are uniform, so one pass by their top bits leaves
// buckets of a few points each to sort; the keys are drawn twice rather than held twice.
void canonical_order(std::vector<Point> &points) {
    PhaseTimes::ThreadWork timed(PhaseTimes::Sort);
    using Keyed = std::pair<std::uint64_t, std::uint32_t>;
    const std::size_t n = points.size();
    if (n < 2) return;
    const auto by_key = [](const Keyed &a, const Keyed &b) { return a.first < b.first; };
    // Kept by the thread for its next call, as `sorted` below: a tile build sorts thousands of
    // regions, and fresh pages for each cost more than the sort.
    thread_local std::vector<Keyed> keys;
    keys.resize(n);
    int bits = 0;
    while (bits < 16 && (n >> (bits + 4)) > 0) ++bits;
    if (bits == 0) {
        for (std::size_t i = 0; i < n; ++i) keys[i] = {point_key(points[i]), static_cast<std::uint32_t>(i)};
        std::sort(keys.begin(), keys.end(), by_key);
    } else {
        const int shift = 64 - bits;
        std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
        for (const Point &p : points) ++starts[(point_key(p) >> shift) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        std::vector<std::uint32_t> at(starts.begin(), starts.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = point_key(points[i]);
            keys[at[key >> shift]++] = {key, static_cast<std::uint32_t>(i)};
        }
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            const auto first = keys.begin() + starts[b], last = keys.begin() + starts[b + 1];
            if (last - first < 2) continue;
            if (last - first <= 16) {
                for (auto i = first + 1; i < last; ++i)
                    for (auto j = i; j > first && by_key(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
            } else {
                std::sort(first, last, by_key);
            }
        }
    }
    // The points leave their old storage in the thread's scratch.
    thread_local std::vector<Point> sorted;
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = points[keys[i].second];
    points.swap(sorted);
}

// The cell of a grid of `res` cells from `min` on, `scale` cells per unit.
int cell_of(double v, double min, double scale, int res) {
    const double t = (v - min) * scale;
    if (!(t > 0)) return 0;
    return std::min(static_cast<int>(t), res - 1);
}

std::size_t cell_index(int i, int j, int k, int res) {
    return (static_cast<std::size_t>(k) * res + j) * res + i;
}

Bounds3 bounds_of(std::span<const Point> points) {
    Bounds3 b;
    for (const Point &p : points) b.add(p.x, p.y, p.z);
    return b;
}

}  // namespace

Cube Cube::child(int octant) const {
    Cube c;
    c.size = size / 2;
    for (int axis = 0; axis < 3; ++axis) c.min[axis] = min[axis] + (((octant >> axis) & 1) ? c.size : 0.0);
    return c;
}

Bounds3 TileNode::subtree_bounds() const {
    Bounds3 b = content_bounds;
    for (const auto &child : children)
        if (child) {
            b.add(child->subtree_bounds());
            for (const auto &part : child->parts) b.add(part->content_bounds);
        }
    return b;
}

OctreeTiler::OctreeTiler(TilerOptions options, fs::path content_dir, fs::path work_dir, PntsColor color,
                         ProgressSpan progress)
    : m_options(options), m_content_dir(std::move(content_dir)), m_work_dir(std::move(work_dir)), m_color(color),
      m_progress(std::move(progress)) {}

Result<std::unique_ptr<TileNode>> OctreeTiler::run(const PointReader &source, std::uint64_t count,
                                                   const Bounds3 &bounds) {
    auto root = std::make_unique<TileNode>();
    root->name = "r";
    double extent = 0;
    for (int i = 0; i < 3; ++i) extent = std::max(extent, bounds.max[i] - bounds.min[i]);
    root->cube.size = std::max(extent * (1.0 + 1e-9), 1e-3);
    for (int i = 0; i < 3; ++i) root->cube.min[i] = bounds.min[i];
    m_total = count;
    m_progress.start();
    if (count <= m_options.memory_points) {
        std::vector<Point> points, batch;
        points.reserve(static_cast<std::size_t>(count));
        std::uint64_t none = 0;
        for (std::size_t c = 0; c < source.chunk_count(); ++c) {
            TRY(source.read_chunk(c, batch, none));
            points.insert(points.end(), batch.begin(), batch.end());
        }
        canonical_order(points);
        PhaseTimes::Phase phase("tiles");
        TRY(build_in_memory(points, *root));
    } else {
        TRY(split_streaming(source, *root, m_options.workers));
    }
    PhaseTimes::report_work();
    prune_empty(*root);
    return root;
}

Result<std::unique_ptr<TileNode>> OctreeTiler::run(const std::vector<fs::path> &spills, std::uint64_t count,
                                                   const Bounds3 &bounds) {
    auto reader = TRY(SpillReader::open(spills, m_color.present, true));
    return run(*reader, count, bounds);
}

void OctreeTiler::account(std::uint64_t points, int level) {
    std::lock_guard lock(m_stats_mutex);
    ++m_stats.tiles;
    m_stats.points += points;
    m_stats.depth = std::max(m_stats.depth, level);
    if (m_total) m_progress(static_cast<double>(m_stats.points) / static_cast<double>(m_total));
}

TileNode &OctreeTiler::part_for(TileNode &node, std::uint64_t first) {
    if (first == 0) return node;
    auto part = std::make_unique<TileNode>();
    part->name = node.name + "-" + std::to_string(first / m_options.max_points_per_tile);
    part->level = node.level;
    part->cube = node.cube;
    node.parts.push_back(std::move(part));
    return *node.parts.back();
}

Status OctreeTiler::write_content(TileNode &node, std::span<const Point> points) {
    const std::uint64_t max = m_options.max_points_per_tile;
    // The root has no siblings: it is never cut (it is split in space below max_level anyway).
    const std::uint64_t step = node.level > 0 ? max : std::max<std::uint64_t>(points.size(), 1);
    for (std::uint64_t first = 0; first < points.size(); first += step) {
        TileNode &tile = part_for(node, node.level > 0 ? first : 0);
        const auto slice = points.subspan(first, std::min<std::uint64_t>(step, points.size() - first));
        tile.content_bounds = bounds_of(slice);
        tile.content_points = slice.size();
        PhaseTimes::ThreadWork timed(PhaseTimes::Write);
        TRY(write_pnts(m_content_dir / (tile.name + ".pnts"), slice, tile.content_bounds, m_color, m_options.origin,
                       m_options.draco));
        account(slice.size(), tile.level);
    }
    return {};
}

Status OctreeTiler::sort_spill(const fs::path &given, std::uint64_t count, const fs::path &spill, const std::string &stem) {
    {
        int bits = 1;
        while (bits < 12 && (count >> bits) * 2 > m_options.memory_points) ++bits;
        const std::size_t buckets = std::size_t{1} << bits;
        // The buffers share the memory budget.
        const std::size_t block = std::max<std::size_t>(64, m_options.memory_points / buckets);
        std::vector<std::vector<Point>> pending(buckets);
        std::vector<fs::path> paths(buckets);
        for (std::size_t b = 0; b < buckets; ++b) paths[b] = m_work_dir / (stem + "-bucket-" + std::to_string(b) + ".pts");
        Status written;
        TRY(visit_spill_range(given, 0, count, [&](std::span<const Point> batch) {
            for (const Point &p : batch) {
                auto &to = pending[static_cast<std::size_t>(point_key(p) >> (64 - bits))];
                to.push_back(p);
                if (to.size() >= block && written) {
                    written = append_points(paths[&to - pending.data()], to.data(), to.size());
                    to.clear();
                }
            }
        }));
        std::vector<Point> bucket;
        for (std::size_t b = 0; b < buckets && written; ++b) {
            written = append_points(paths[b], pending[b].data(), pending[b].size());
            std::vector<Point>().swap(pending[b]);
            if (written && fs::exists(paths[b])) {
                const auto in_bucket = file_bytes(paths[b]);
                if (!in_bucket) written = make_error(in_bucket.error());
                const std::uint64_t n = in_bucket ? *in_bucket / sizeof(Point) : 0;
                if (written && n > 4 * m_options.memory_points) {
                    // Far more than its share: points on one spot, whose keys are one key. Equal
                    // points need no order; the bucket is copied as it is, never held whole.
                    Status copied;
                    written = visit_spill_range(paths[b], 0, n, [&](std::span<const Point> batch) {
                        if (copied) copied = append_points(spill, batch.data(), batch.size());
                    });
                    if (written) written = copied;
                } else if (written) {
                    written = read_all_points(paths[b], bucket);
                    canonical_order(bucket);
                    if (written) written = append_points(spill, bucket.data(), bucket.size());
                }
            }
            (void)remove_path(paths[b]);
        }
        for (const fs::path &path : paths) (void)remove_path(path);
        if (!written) {
            (void)remove_path(spill);
            return written;
        }
    }
    return {};
}

Status OctreeTiler::write_content_from_spill(TileNode &node, const fs::path &given, std::uint64_t count) {
    // Too many points to sort in memory: put in key order through the disk, so that the tiles cut
    // from them by count are the same whatever order the points came in.
    const fs::path spill = m_work_dir / (node.name + "-sorted.pts");
    TRY(sort_spill(given, count, spill, node.name));
    const Status cut = cut_content_from_spill(node, spill, count);
    (void)remove_path(spill);
    return cut;
}

Status OctreeTiler::cut_content_from_spill(TileNode &node, const fs::path &spill, std::uint64_t count) {
    const std::uint64_t step = node.level > 0 ? m_options.max_points_per_tile : std::max<std::uint64_t>(count, 1);
    for (std::uint64_t first = 0; first < count; first += step) {
        const std::uint64_t n = std::min(step, count - first);
        Bounds3 bounds;
        TRY(visit_spill_range(spill, first, n, [&](std::span<const Point> batch) { bounds.add(bounds_of(batch)); }));
        TileNode &tile = part_for(node, node.level > 0 ? first : 0);
        tile.content_bounds = bounds;
        tile.content_points = n;
        TRY(write_pnts_from_spill(m_content_dir / (tile.name + ".pnts"), spill, first, n, bounds, m_color,
                                  m_options.origin, m_options.draco));
        account(n, tile.level);
    }
    return {};
}

Status OctreeTiler::build(const fs::path &spill, std::uint64_t count, TileNode &node, std::vector<Point> &buffer) {
    const bool leaf = count <= m_options.max_points_per_tile || node.level >= m_options.max_level;
    if (count <= m_options.memory_points) {
        {
            PhaseTimes::ThreadWork timed(PhaseTimes::Read);
            TRY(read_all_points(spill, buffer));
        }
        canonical_order(buffer);
        return leaf ? write_content(node, buffer) : build_in_memory(buffer, node);
    }
    std::vector<Point>().swap(buffer);  // the split below keeps buffers of its own
    if (leaf) return write_content_from_spill(node, spill, count);
    auto reader = TRY(SpillReader::open(spill, m_color.present, true));
    return split_streaming(*reader, node, 1);
}

Status OctreeTiler::build_in_memory(std::span<Point> points, TileNode &node) {
    const std::uint64_t max = m_options.max_points_per_tile;
    if (points.size() <= max || node.level >= m_options.max_level) return write_content(node, points);

    // A random sample stays in this tile; the remaining points go down to the children.
    {
        PhaseTimes::ThreadWork timed(PhaseTimes::Partition);
        std::uint64_t state = name_seed(node.name);
        const std::size_t n = points.size();
        for (std::size_t i = 0; i < max; ++i) {
            state = splitmix(state);
            const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
            std::swap(points[i], points[j]);
        }
    }
    TRY(write_content(node, points.first(max)));

    std::span<Point> rest = points.subspan(max);
    double centre[3];
    for (int axis = 0; axis < 3; ++axis) centre[axis] = node.cube.min[axis] + node.cube.size / 2;
    // Partition into octants: by x, then each half by y, then each quarter by z.
    std::array<std::span<Point>, 8> octants;
    std::optional<PhaseTimes::ThreadWork> timed(PhaseTimes::Partition);
    auto split = [](std::span<Point> range, auto upper) {
        auto mid = std::partition(range.begin(), range.end(), [&](const Point &p) { return !upper(p); });
        const auto at = static_cast<std::size_t>(mid - range.begin());
        return std::pair{range.first(at), range.subspan(at)};
    };
    auto [lx, hx] = split(rest, [&](const Point &p) { return p.x >= centre[0]; });
    std::span<Point> by_x[2] = {lx, hx};
    for (int a = 0; a < 2; ++a) {
        auto [ly, hy] = split(by_x[a], [&](const Point &p) { return p.y >= centre[1]; });
        std::span<Point> by_y[2] = {ly, hy};
        for (int b = 0; b < 2; ++b) {
            auto [lz, hz] = split(by_y[b], [&](const Point &p) { return p.z >= centre[2]; });
            octants[a | (b << 1)] = lz;
            octants[a | (b << 1) | 4] = hz;
        }
    }
    timed.reset();
    for (int o = 0; o < 8; ++o) {
        if (octants[o].empty()) continue;
        auto child = std::make_unique<TileNode>();
        child->name = node.name + static_cast<char>('0' + o);
        child->level = node.level + 1;
        child->cube = node.cube.child(o);
        TRY(build_in_memory(octants[o], *child));
        node.children[o] = std::move(child);
    }
    return {};
}

Status OctreeTiler::split_streaming(const PointReader &source, TileNode &node, unsigned workers) {
    const std::uint64_t max = m_options.max_points_per_tile;
    const int g = std::clamp(m_options.max_level - node.level, 1, 7);
    const int res = 1 << g;
    const Cube &cube = node.cube;
    const double scale = res / cube.size;
    const PointReader *reader = &source;
    const auto cell = [&](const Point &p) {
        return cell_index(cell_of(p.x, cube.min[0], scale, res), cell_of(p.y, cube.min[1], scale, res),
                          cell_of(p.z, cube.min[2], scale, res), res);
    };

    // Only the first split's phases are timed; further ones run inside its tile builds.
    const bool timed = node.level == 0;
    std::optional<PhaseTimes::Phase> phase;
    if (timed) phase.emplace("count");

    // Pass A: points per cell of a 2^g grid over the tile, summed up into a pyramid.
    std::vector<std::vector<std::uint64_t>> pyramid(static_cast<std::size_t>(g) + 1);
    {
        // Each worker counts on its own (one shared array of counters sends its cache lines from
        // core to core on every point), in 32 bits, added into the totals before they could overflow.
        // A worker's counters start as untouched zero pages and only the blocks it counted in are
        // added up: most clouds fill few of the cells, and fresh pages cost more than the counting.
        const std::size_t cells = static_cast<std::size_t>(res) * res * res;
        constexpr int kBlockShift = 10;  // cells per block: a page of counters
        const std::size_t blocks = ((cells - 1) >> kBlockShift) + 1;
        pyramid[g].assign(cells, 0);
        struct alignas(64) Counter {
            std::unique_ptr<std::uint32_t[], decltype(&std::free)> counts{nullptr, &std::free};
            std::vector<std::uint8_t> touched;  // per block of counters
            std::uint64_t held = 0;             // points in `counts`
            std::vector<Point> batch;
        };
        std::vector<Counter> counters(workers);
        std::mutex totals_lock;
        const auto add_to_totals = [&](Counter &c) {
            std::lock_guard lock(totals_lock);
            for (std::size_t b = 0; b < blocks; ++b) {
                if (!c.touched[b]) continue;
                const std::size_t first = b << kBlockShift, last = std::min(cells, first + (std::size_t{1} << kBlockShift));
                for (std::size_t i = first; i < last; ++i) pyramid[g][i] += c.counts[i];
                std::fill(c.counts.get() + first, c.counts.get() + last, 0);
                c.touched[b] = 0;
            }
            c.held = 0;
        };
        TRY(parallel_for(reader->chunk_count(), workers, [&](std::size_t chunk, unsigned worker) -> Status {
            Counter &c = counters[worker];
            std::uint64_t none = 0;
            TRY(reader->read_chunk(chunk, c.batch, none));
            if (!c.counts) {
                c.counts.reset(static_cast<std::uint32_t *>(std::calloc(cells, sizeof(std::uint32_t))));
                if (!c.counts) return make_error("out of memory while tiling " + node.name);
                c.touched.assign(blocks, 0);
            }
            if (c.held + c.batch.size() > UINT32_MAX) add_to_totals(c);
            for (const Point &p : c.batch) {
                const std::size_t i = cell(p);
                ++c.counts[i];
                c.touched[i >> kBlockShift] = 1;
            }
            c.held += c.batch.size();
            return {};
        }));
        for (Counter &c : counters)
            if (c.counts) add_to_totals(c);
    }
    for (int d = g - 1; d >= 0; --d) {
        const int r = 1 << d;
        pyramid[d].assign(static_cast<std::size_t>(r) * r * r, 0);
        for (int k = 0; k < r; ++k)
            for (int j = 0; j < r; ++j)
                for (int i = 0; i < r; ++i) {
                    std::uint64_t sum = 0;
                    for (int o = 0; o < 8; ++o)
                        sum += pyramid[d + 1][cell_index(2 * i + (o & 1), 2 * j + ((o >> 1) & 1), 2 * k + ((o >> 2) & 1), 2 * r)];
                    pyramid[d][cell_index(i, j, k, r)] = sum;
                }
    }

    // The tiles of the next g levels, decided from the counts.
    enum class Kind { Final, Split, Frontier };
    struct Plan {
        Kind kind;
        TileNode *tile;
        int target;
        double accept = 0, stretch = 1;  // chance of a point to stay here; 1 / (1 - accept)
        std::uint64_t count = 0;
        int depth = 0;  // below the node being split
        std::array<int, 8> children;
    };
    std::vector<Plan> plans;
    const fs::path dir = m_work_dir / node.name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return make_error("cannot create work directory " + dir.filename().string() + ": " + ec.message());
    SpillSet spills(dir);

    auto make_plan = [&](auto &self, int d, int i, int j, int k, TileNode *tile) -> int {
        const std::uint64_t count = pyramid[d][cell_index(i, j, k, 1 << d)];
        Plan plan{};
        plan.tile = tile;
        plan.count = count;
        plan.depth = d;
        plan.children.fill(-1);
        if (count <= max || tile->level >= m_options.max_level) {
            plan.kind = Kind::Final;
            plan.target = spills.add_target(tile->name);
        } else if (d == g) {
            plan.kind = Kind::Frontier;
            plan.target = spills.add_target(tile->name + "-rest");
        } else {
            plan.kind = Kind::Split;
            plan.target = spills.add_target(tile->name);
            plan.accept = static_cast<double>(max) / static_cast<double>(count);
            plan.stretch = 1.0 / (1.0 - plan.accept);
        }
        const int index = static_cast<int>(plans.size());
        plans.push_back(plan);
        if (plan.kind == Kind::Split) {
            for (int o = 0; o < 8; ++o) {
                const int ci = 2 * i + (o & 1), cj = 2 * j + ((o >> 1) & 1), ck = 2 * k + ((o >> 2) & 1);
                if (pyramid[d + 1][cell_index(ci, cj, ck, 2 << d)] == 0) continue;
                auto child = std::make_unique<TileNode>();
                child->name = tile->name + static_cast<char>('0' + o);
                child->level = tile->level + 1;
                child->cube = tile->cube.child(o);
                TileNode *child_ptr = child.get();
                tile->children[o] = std::move(child);
                const int child_index = self(self, d + 1, ci, cj, ck, child_ptr);
                plans[index].children[o] = child_index;
            }
        }
        return index;
    };
    make_plan(make_plan, 0, 0, 0, 0, &node);
    pyramid.clear();
    pyramid.shrink_to_fit();

    const auto octant_at = [&](const Point &p, int d) {
        const int shift = g - 1 - d;
        const int ix = cell_of(p.x, cube.min[0], scale, res), iy = cell_of(p.y, cube.min[1], scale, res),
                  iz = cell_of(p.z, cube.min[2], scale, res);
        return ((ix >> shift) & 1) | (((iy >> shift) & 1) << 1) | (((iz >> shift) & 1) << 2);
    };

    if (timed) {
        phase.reset();
        phase.emplace("distribute");
    }
    // Pass B: each point goes to the first tile on its way down that samples it. A point's chance
    // is drawn from its own values, so it does not depend on which worker reads it, or when.
    {
        std::vector<SpillWriter> writers;
        writers.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) writers.emplace_back(spills, m_options.spill_buffer_points);
        const std::uint64_t seed = name_seed(node.name);
        std::vector<std::vector<Point>> batches(workers);
        TRY(parallel_for(reader->chunk_count(), workers, [&](std::size_t chunk, unsigned worker) -> Status {
            std::vector<Point> &batch = batches[worker];
            std::uint64_t none = 0;
            TRY(reader->read_chunk(chunk, batch, none));
            reader->release_chunk(chunk);  // this is the last pass over the source
            SpillWriter &out = writers[worker];
            for (const Point &p : batch) {
                const int ix = cell_of(p.x, cube.min[0], scale, res);
                const int iy = cell_of(p.y, cube.min[1], scale, res);
                const int iz = cell_of(p.z, cube.min[2], scale, res);
                // One draw serves every level: what is left of it above a level's chance is again
                // uniform, stretched back to [0, 1).
                double u = unit(point_key(p) ^ seed);
                int at = 0;
                for (int d = 0;; ++d) {
                    const Plan &plan = plans[static_cast<std::size_t>(at)];
                    if (plan.kind != Kind::Split || u < plan.accept) {
                        TRY(out.add(plan.target, p));
                        break;
                    }
                    u = (u - plan.accept) * plan.stretch;
                    const int shift = g - 1 - d;
                    const int octant = ((ix >> shift) & 1) | (((iy >> shift) & 1) << 1) | (((iz >> shift) & 1) << 2);
                    at = plan.children[octant];
                    if (at < 0) return make_error("point outside the tile grid while tiling " + node.name);
                }
            }
            return {};
        }));
        for (SpillWriter &w : writers) TRY(w.flush());
        TRY(spills.close());
        for (Plan &plan : plans) {
            plan.count = 0;
            for (const SpillWriter &w : writers) plan.count += w.count(plan.target);
        }
    }

    if (timed) {
        phase.reset();
        phase.emplace("trim");
    }
    // A sampled tile that drew more than its share keeps the points of the lowest keys and hands
    // the rest to its children, parents first (the plans are in that order), so that the choice
    // depends on the points alone.
    std::vector<Point> kept;
    for (Plan &plan : plans) {
        if (plan.kind != Kind::Split || plan.count <= max) continue;
        const fs::path &path = spills.path(plan.target);
        if (plan.count > m_options.memory_points) {
            // Points on one spot draw alike and may all stay: sorted through the disk instead.
            const fs::path sorted = m_work_dir / (plan.tile->name + "-trim.pts");
            TRY(sort_spill(path, plan.count, sorted, plan.tile->name + "-trim"));
            (void)remove_path(path);
            Status moved;
            Status visited = visit_spill_range(sorted, 0, max, [&](std::span<const Point> batch) {
                if (moved) moved = append_points(path, batch.data(), batch.size());
            });
            if (!visited) moved = visited;
            std::vector<std::vector<Point>> handed(8);
            Status handing;
            const auto hand = [&](int o) -> Status {
                const int child = plan.children[o];
                if (child < 0) return make_error("point outside the tile grid while tiling " + node.name);
                Plan &to = plans[static_cast<std::size_t>(child)];
                TRY(append_points(spills.path(to.target), handed[o].data(), handed[o].size()));
                to.count += handed[o].size();
                handed[o].clear();
                return Status{};
            };
            if (moved) visited = visit_spill_range(sorted, max, plan.count - max, [&](std::span<const Point> batch) {
                for (const Point &p : batch) {
                    const int o = octant_at(p, plan.depth);
                    handed[o].push_back(p);
                    if (handed[o].size() >= 65536 && handing) handing = hand(o);
                }
            });
            if (!visited) moved = visited;
            for (int o = 0; o < 8 && moved && handing; ++o)
                if (!handed[o].empty()) handing = hand(o);
            (void)remove_path(sorted);
            TRY(moved);
            TRY(handing);
            plan.count = max;
            continue;
        }
        TRY(read_all_points(path, kept));
        canonical_order(kept);
        std::vector<std::vector<Point>> handed(8);
        for (std::size_t i = max; i < kept.size(); ++i) handed[static_cast<std::size_t>(octant_at(kept[i], plan.depth))].push_back(kept[i]);
        kept.resize(static_cast<std::size_t>(max));
        (void)remove_path(path);
        TRY(append_points(path, kept.data(), kept.size()));
        plan.count = max;
        for (int o = 0; o < 8; ++o) {
            if (handed[o].empty()) continue;
            const int child = plan.children[o];
            if (child < 0) return make_error("point outside the tile grid while tiling " + node.name);
            Plan &to = plans[static_cast<std::size_t>(child)];
            TRY(append_points(spills.path(to.target), handed[o].data(), handed[o].size()));
            to.count += handed[o].size();
        }
    }
    std::vector<Point>().swap(kept);

    if (timed) {
        phase.reset();
        phase.emplace("tiles");
    }
    // The tiles, largest first so that no worker is left with a big one at the end.
    std::vector<const Plan *> order;
    for (const Plan &plan : plans)
        if (plan.count > 0) order.push_back(&plan);
    std::stable_sort(order.begin(), order.end(), [](const Plan *a, const Plan *b) { return a->count > b->count; });
    std::vector<std::vector<Point>> buffers(workers);
    TRY(parallel_for(order.size(), workers, [&](std::size_t i, unsigned worker) -> Status {
        const Plan &plan = *order[i];
        const fs::path &path = spills.path(plan.target);
        // A frontier tile is split further; the others hold what they were given as content.
        TRY(build(path, plan.count, *plan.tile, buffers[worker]));
        (void)remove_path(path);
        return {};
    }));
    for (const Plan &plan : plans) (void)remove_path(spills.path(plan.target));
    (void)remove_path(dir);
    return {};
}

void prune_empty(TileNode &node) {
    for (auto &child : node.children) {
        if (!child) continue;
        prune_empty(*child);
        const bool has_children = std::any_of(child->children.begin(), child->children.end(),
                                              [](const auto &c) { return c != nullptr; });
        if (child->content_points == 0 && !has_children) child.reset();
    }
}

nlohmann::ordered_json tile_json(const TileNode &node, double parent_error, const Vec3 &origin) {
    const bool has_children =
        std::any_of(node.children.begin(), node.children.end(), [](const auto &c) { return c != nullptr; });
    double error = 0;
    if (has_children) {
        const double spacing = node.cube.size * std::sqrt(3.0) / std::sqrt(std::max<double>(1.0, node.content_points));
        error = std::min(spacing, parent_error / 2);
    }
    nlohmann::ordered_json tile;
    Bounds3 bounds = node.subtree_bounds();
    for (int i = 0; i < 3; ++i) bounds.min[i] -= origin[i], bounds.max[i] -= origin[i];
    tile["boundingVolume"] = box_volume(bounds);
    tile["geometricError"] = error;
    tile["refine"] = "ADD";
    if (node.content_points > 0) tile["content"] = {{"uri", node.name + ".pnts"}};
    if (has_children) {
        auto children = nlohmann::ordered_json::array();
        for (const auto &child : node.children) {
            if (!child) continue;
            children.push_back(tile_json(*child, error, origin));
            for (const auto &part : child->parts) children.push_back(tile_json(*part, error, origin));
        }
        tile["children"] = std::move(children);
    }
    return tile;
}

}  // namespace vaxo::engine
