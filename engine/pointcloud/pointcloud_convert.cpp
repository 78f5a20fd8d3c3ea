#include "engine/pointcloud/pointcloud_convert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "engine/common/files.h"
#include "engine/common/parallel.h"
#include "engine/gdal_module.h"
#include "engine/pointcloud/csv_points.h"
#include "engine/pointcloud/georeference.h"
#include "engine/pointcloud/las_points.h"
#include "engine/pointcloud/phase_times.h"
#include "engine/pointcloud/spill_file.h"
#include "engine/tiles/tileset_json.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

Result<std::unique_ptr<PointReader>> open_points(const EngineRequest &request, CsvPointReader **csv,
                                                 LasPointReader **las) {
    if (request.src_format == "las") {
        auto reader = TRY(LasPointReader::open(request.input_path));
        *las = reader.get();
        return std::unique_ptr<PointReader>(std::move(reader));
    }
    auto reader = TRY(CsvPointReader::open(request.input_path));
    *csv = reader.get();
    return std::unique_ptr<PointReader>(std::move(reader));
}

// Beyond this many metres from the origin nothing lies on any map, and the sums and float offsets
// of tiling would overflow.
constexpr double kCoordinateLimit = 1e15;

// Drops points whose coordinates are not finite numbers or lie beyond the limit (a corrupt LAS
// scale, say); they have no place in a tile and would poison every bounding volume. Answers how
// many went.
std::uint64_t drop_unusable(std::vector<Point> &points) {
    const auto usable = [](double v) { return std::isfinite(v) && std::fabs(v) <= kCoordinateLimit; };
    const auto unusable = [&](const Point &p) { return !usable(p.x) || !usable(p.y) || !usable(p.z); };
    const auto kept_end = std::remove_if(points.begin(), points.end(), unusable);
    const auto dropped = static_cast<std::uint64_t>(points.end() - kept_end);
    points.erase(kept_end, points.end());
    return dropped;
}

// A point far outside the bounds its LAS header gives was decoded with a corrupt scale or offset
// (or the bounds are corrupt): nothing of the file can be trusted to lie where it says.
Status check_las_bounds(const LasPointReader &las, const std::string &path, const std::vector<Point> &points) {
    for (const Point &p : points) {
        if (!las.header().far_outside(p)) continue;
        const LasHeader &h = las.header();
        const auto number = [](double v) {
            char text[32];
            std::snprintf(text, sizeof text, "%.6g", v);
            return std::string(text);
        };
        return make_error("a point of " + fs::path(path).filename().string() + " decodes to (" + number(p.x) + ", " +
                          number(p.y) + ", " + number(p.z) + "), far outside the bounds its header gives (" +
                          number(h.min[0]) + ".." + number(h.max[0]) + ", " + number(h.min[1]) + ".." + number(h.max[1]) +
                          ", " + number(h.min[2]) + ".." + number(h.max[2]) + "): its scale, offset or bounds are corrupt");
    }
    return {};
}

// The input as the tiler reads it again: without the points pass 1 left out.
class UsablePoints : public PointReader {
public:
    explicit UsablePoints(const PointReader &input) : m_input(input) {}
    std::size_t chunk_count() const override { return m_input.chunk_count(); }
    Status read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const override {
        TRY(m_input.read_chunk(chunk, out, skipped));
        drop_unusable(out);
        return {};
    }
    bool has_color() const override { return m_input.has_color(); }

private:
    const PointReader &m_input;
};

// What the tiler may hold in memory at once, whatever the size of the input: shared among the
// workers, each of which tiles a region in memory of up to half its share or, while it splits a
// region over spill files, buffers up to three eighths of it for them (the more it buffers, the
// fewer and larger its writes). Reading takes some 10 MiB per worker and counting a split
// 16 MiB besides.
constexpr std::uint64_t kMemoryBudget = 256ull << 20;

TilerOptions budgeted_options() {
    TilerOptions options;
    options.workers = worker_count();
    const std::uint64_t share = kMemoryBudget / options.workers;
    options.memory_points = std::clamp<std::uint64_t>(share / 2 / sizeof(Point), 65536, 2'000'000);
    options.spill_buffer_points = static_cast<std::size_t>(std::clamp<std::uint64_t>(share * 3 / 8 / sizeof(Point), 4096, 1'048'576));
    return options;
}

// What one worker saw of the input while reading it.
struct ReadTally {
    std::filesystem::path path;  // the worker's work file
    int fd = -1;
    Bounds3 bounds;
    std::uint64_t count = 0, unusable = 0, skipped = 0;
    unsigned max_color = 0;
    std::unique_ptr<Georeference> georef;
    std::vector<Point> batch;
    ~ReadTally() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status convert_pointcloud(ConversionJob &job) { return convert_pointcloud(job, budgeted_options()); }

Status convert_pointcloud(ConversionJob &job, TilerOptions options) {
    const EngineRequest &request = job.request;
    options.max_points_per_tile =
        static_cast<std::uint64_t>(TRY(job.params.int_or("max_points_per_tile", 50000, 1000, 5000000)));
    options.max_level = static_cast<int>(TRY(job.params.int_or("max_level", 12, 1, 20)));
    const auto epsg = TRY(job.params.optional_int("src_epsg", 1, 999999));
    const auto anchor = TRY(read_anchor(job.params));
    options.draco = TRY(job.params.bool_or("use_draco", false));

    CsvPointReader *csv = nullptr;
    LasPointReader *las = nullptr;
    auto reader = TRY(open_points(request, &csv, &las));

    // src_epsg overrides the system a LAS file names; points in no known system keep their own
    // coordinates.
    SourceCrs crs;
    if (epsg) crs.epsg = static_cast<int>(*epsg);
    else if (las) crs = las->header().crs;
    std::unique_ptr<Georeference> georef;
    const GdalModule *gdal = nullptr;
    if (!crs.empty()) {
        gdal = TRY(gdal_module());
        auto made = gdal->make_georeference(crs);
        if (!made) {
            if (epsg) return made.release_error();
            return make_error(made.error() + "; set src_epsg to name the system the points are in");
        }
        georef = made.release_value();
        if (!georef->warning().empty()) job.report.warnings.push_back(georef->warning());
        if (anchor) job.report.warnings.push_back("the points' coordinate system places them on the globe; the anchor was not used");
    } else if (!anchor) {
        job.report.warnings.push_back(
            "the point cloud names no coordinate system: it is tiled in its own local coordinates and is not "
            "georeferenced (set src_epsg or an anchor to place it)");
    }

    const fs::path work = job.staging.dir() / "work";
    const fs::path out = job.staging.dir() / "tileset";
    std::error_code ec;
    fs::create_directory(work, ec);
    if (!ec) fs::create_directory(out, ec);
    if (ec) return make_error("cannot create working directories: " + ec.message());

    // Pass 1: the workers read the input's chunks, measuring bounds and colour depth. Points that
    // cost more to read again than to keep (csv text to parse, coordinates to transform) go into
    // binary work files, one per worker (a file takes one writer at a time), which the tiler then
    // reads; LAS records are read again from the input itself.
    const bool keep = georef || request.src_format != "las";
    ProgressSpan reading(job.progress, 0, 35, "reading " + request.src_format + " points");
    reading.start();
    const unsigned workers = std::max(1u, options.workers);
    const std::size_t chunks = reader->chunk_count();
    if (georef) {
        // The placement is the east-north-up frame at the input's first usable point.
        std::vector<Point> batch;
        std::uint64_t none = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            TRY(reader->read_chunk(c, batch, none));
            drop_unusable(batch);
            if (batch.empty()) continue;
            TRY(georef->set_frame_at(batch.front()));
            break;
        }
    }
    std::vector<ReadTally> tallies(workers);
    for (unsigned w = 0; w < workers && keep; ++w) {
        ReadTally &t = tallies[w];
        t.path = work / ("read-" + std::to_string(w) + ".pts");
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (t.fd < 0) return make_error("cannot write work file " + t.path.filename().string() + ": " + os_error(errno));
    }
    std::atomic<std::size_t> chunks_read{0};
    std::optional<PhaseTimes::Phase> phase(std::in_place, "read");
    Status read = parallel_for(chunks, workers, [&](std::size_t chunk, unsigned worker) -> Status {
        ReadTally &t = tallies[worker];
        std::vector<Point> &batch = t.batch;
        TRY(reader->read_chunk(chunk, batch, t.skipped));
        t.unusable += drop_unusable(batch);
        if (las) TRY(check_las_bounds(*las, request.input_path, batch));
        if (georef) {
            if (!t.georef) {
                t.georef = TRY(gdal->make_georeference(crs));
                t.georef->use_frame(georef->root_transform());
            }
            TRY(t.georef->apply(batch));
        }
        // Gathered here first: tallies of several workers share cache lines.
        Bounds3 bounds;
        unsigned max_color = 0;
        for (const Point &p : batch) {
            bounds.add(p.x, p.y, p.z);
            max_color = std::max<unsigned>(max_color, std::max({p.r, p.g, p.b}));
        }
        t.bounds.add(bounds);
        t.max_color = std::max(t.max_color, max_color);
        if (keep) TRY(write_points_at(t.fd, t.count, batch.data(), batch.size(), t.path));
        t.count += batch.size();
        reading(static_cast<double>(++chunks_read) / static_cast<double>(chunks));
        return {};
    });
    for (ReadTally &t : tallies) {
        if (t.fd < 0) continue;
        if (::close(t.fd) != 0 && read) read = make_error("cannot write work file " + t.path.filename().string() + ": " + os_error(errno));
        t.fd = -1;
    }
    phase.reset();
    if (!read) return read;
    Bounds3 bounds;
    std::uint64_t count = 0, unusable = 0, skipped = 0;
    unsigned max_color = 0;
    std::vector<fs::path> read_files;
    for (ReadTally &t : tallies) {
        if (t.count > 0) read_files.push_back(t.path);
        bounds.add(t.bounds);
        count += t.count;
        unusable += t.unusable;
        skipped += t.skipped;
        max_color = std::max(max_color, t.max_color);
    }
    tallies.clear();
    if (las && las->header().extra_records > 0)
        job.report.warnings.push_back(counted(las->header().extra_records, "point record", "point records") +
                                      " after the " + std::to_string(las->header().point_count) +
                                      " the LAS header counts " + (las->header().extra_records == 1 ? "was" : "were") +
                                      " not read");
    if (csv && skipped > 0)
        job.report.warnings.push_back(std::to_string(skipped) + " csv lines without readable coordinates were skipped");
    if (unusable > 0)
        job.report.warnings.push_back(std::to_string(unusable) +
                                      " points whose coordinates are not finite numbers or lie beyond 1e15 were skipped");
    if (count == 0) return make_error("point cloud holds no points: " + std::filesystem::path(request.input_path).filename().string());

    // The anchor alone places the points by their centre: coordinates of no known system may lie
    // anywhere (a projected survey's, say), and their own origin means nothing on the globe.
    if (!georef && anchor)
        for (int i = 0; i < 3; ++i) options.origin[i] = (bounds.min[i] + bounds.max[i]) / 2;
    const PntsColor color{reader->has_color(), max_color > 255 ? 8 : 0};
    OctreeTiler tiler(options, out, work, color, ProgressSpan(job.progress, 35, 95, "writing point tiles"));
    auto tiled = keep ? tiler.run(read_files, count, bounds) : tiler.run(UsablePoints(*reader), count, bounds);
    if (!tiled) return tiled.release_error();
    const std::unique_ptr<TileNode> root = tiled.release_value();
    reader.reset();
    (void)remove_path(work);

    phase.emplace("tileset.json");
    job.progress.report(96, "writing tileset.json");
    nlohmann::ordered_json tileset;
    tileset["asset"] = {{"version", "1.0"}, {"generator", "vaxo-cli"}};
    if (options.draco) {
        tileset["extensionsUsed"] = {"3DTILES_draco_point_compression"};
        tileset["extensionsRequired"] = {"3DTILES_draco_point_compression"};
    }
    const double root_diagonal = root->cube.size * std::sqrt(3.0);
    tileset["geometricError"] = root_diagonal;
    nlohmann::ordered_json root_json = tile_json(*root, root_diagonal, options.origin);
    if (georef) {
        nlohmann::ordered_json placed;
        placed["transform"] = transform_json(georef->root_transform());
        for (auto &[key, value] : root_json.items()) placed[key] = value;
        root_json = std::move(placed);
    } else if (anchor) {
        nlohmann::ordered_json placed;
        placed["transform"] = transform_json(enu_to_ecef(anchor->lon, anchor->lat, anchor->alt));
        for (auto &[key, value] : root_json.items()) placed[key] = value;
        root_json = std::move(placed);
    }
    tileset["root"] = std::move(root_json);
    TRY(write_text_file(out / "tileset.json", tileset.dump(1)));
    phase.reset();

    job.staging.add(out, request.output_path);
    job.report.counts["points"] = count;
    job.report.counts["tiles"] = tiler.stats().tiles;
    job.report.counts["depth"] = tiler.stats().depth;
    return {};
}

}  // namespace vaxo::engine
