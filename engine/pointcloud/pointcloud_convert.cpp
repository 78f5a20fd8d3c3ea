#include "engine/pointcloud/pointcloud_convert.h"

#include <algorithm>
#include <cmath>

#include "engine/common/files.h"
#include "engine/pointcloud/csv_points.h"
#include "engine/pointcloud/georeference.h"
#include "engine/pointcloud/las_points.h"
#include "engine/pointcloud/spill_file.h"
#include "engine/tiles/tileset_json.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

Result<std::unique_ptr<PointReader>> open_points(const EngineRequest &request, CsvPointReader **csv) {
    if (request.src_format == "las") {
        auto reader = TRY(LasPointReader::open(request.input_path));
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

}  // namespace

Status convert_pointcloud(ConversionJob &job) { return convert_pointcloud(job, TilerOptions{}); }

Status convert_pointcloud(ConversionJob &job, TilerOptions options) {
    const EngineRequest &request = job.request;
    options.max_points_per_tile =
        static_cast<std::uint64_t>(TRY(job.params.int_or("max_points_per_tile", 50000, 1000, 5000000)));
    options.max_level = static_cast<int>(TRY(job.params.int_or("max_level", 12, 1, 20)));
    const auto epsg = TRY(job.params.optional_int("src_epsg", 1, 999999));
    const auto anchor = TRY(read_anchor(job.params));
    if (TRY(job.params.bool_or("use_draco", false)))
        job.report.warnings.push_back("use_draco is not available for point tiles; the content is not compressed");

    std::unique_ptr<Georeference> georef;
    if (epsg) {
        georef = TRY(Georeference::create(static_cast<int>(*epsg)));
        if (anchor) job.report.warnings.push_back("src_epsg places the points on the globe; the anchor was not used");
    }

    CsvPointReader *csv = nullptr;
    auto reader = TRY(open_points(request, &csv));

    const fs::path work = job.staging.dir() / "work";
    const fs::path out = job.staging.dir() / "tileset";
    std::error_code ec;
    fs::create_directory(work, ec);
    if (!ec) fs::create_directory(out, ec);
    if (ec) return make_error("cannot create working directories: " + ec.message());

    // Pass 1: read the input once into a binary work file, measuring bounds and colour depth.
    ProgressSpan reading(job.progress, 0, 35, "reading " + request.src_format + " points");
    reading.start();
    const fs::path all = work / "all.pts";
    Bounds3 bounds;
    std::uint64_t count = 0;
    unsigned max_color = 0;
    std::uint64_t unusable = 0;
    std::vector<Point> batch;
    while (TRY(reader->next(batch))) {
        unusable += drop_unusable(batch);
        if (georef) TRY(georef->apply(batch));
        for (const Point &p : batch) {
            bounds.add(p.x, p.y, p.z);
            max_color = std::max<unsigned>(max_color, std::max({p.r, p.g, p.b}));
        }
        count += batch.size();
        TRY(append_points(all, batch.data(), batch.size()));
        reading(reader->fraction_read());
    }
    if (csv && csv->skipped_lines() > 0)
        job.report.warnings.push_back(std::to_string(csv->skipped_lines()) + " csv lines without readable coordinates were skipped");
    if (unusable > 0)
        job.report.warnings.push_back(std::to_string(unusable) +
                                      " points whose coordinates are not finite numbers or lie beyond 1e15 were skipped");
    if (count == 0) return make_error("point cloud holds no points: " + request.input_path);

    const PntsColor color{reader->has_color(), max_color > 255 ? 8 : 0};
    reader.reset();
    OctreeTiler tiler(options, out, work, color, ProgressSpan(job.progress, 35, 95, "writing point tiles"));
    auto root = TRY(tiler.run(all, count, bounds));
    (void)remove_path(work);

    job.progress.report(96, "writing tileset.json");
    nlohmann::ordered_json tileset;
    tileset["asset"] = {{"version", "1.0"}, {"generator", "vaxo-cli"}};
    const double root_diagonal = root->cube.size * std::sqrt(3.0);
    tileset["geometricError"] = root_diagonal;
    nlohmann::ordered_json root_json = tile_json(*root, root_diagonal);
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

    job.staging.add(out, request.output_path);
    job.report.counts["points"] = count;
    job.report.counts["tiles"] = tiler.stats().tiles;
    job.report.counts["depth"] = tiler.stats().depth;
    return {};
}

}  // namespace vaxo::engine
