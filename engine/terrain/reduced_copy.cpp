/*
 * Reads the whole DEM into a reduced grid. For each output column and each output row it chooses
 * the source pixel nearest that cell's centre. It splits the DEM into rectangles of whole blocks,
 * one rectangle per task. On parallel workers, each with a dataset of its own, a task reads only
 * the chosen rows of its rectangle and writes the coded heights of the chosen pixels into the
 * shared grid. No two tasks share a cell, so the grid needs no lock.
 */
#include "engine/terrain/reduced_copy.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "engine/common/parallel.h"
#include "engine/terrain/dem_source.h"
#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

namespace {

// Pixels of the DEM a task covers, about: a few of its blocks, which it decodes once.
constexpr std::size_t kTaskPixels = std::size_t{1} << 19;

// One per worker. It is opened on the worker's first task and kept for its later ones, and the
// destructor closes it. The row buffer is reused from task to task.
struct Reader {
    GDALDatasetH dataset = nullptr;
    GDALRasterBandH band = nullptr;
    std::vector<float> row;
    ~Reader() {
        if (dataset) GDALClose(dataset);
    }
};

// The pixel nearest the centre of each of `cells` cells that share `pixels` pixels.
std::vector<int> nearest(int pixels, int cells) {
    // Example: 10 pixels in 4 cells gives a step of 2.5, and pixels 1, 3, 6, 8. The result always
    // ascends, which the lower_bound searches below rely on.
    std::vector<int> out(static_cast<std::size_t>(cells));
    const double step = static_cast<double>(pixels) / cells;
    for (int i = 0; i < cells; ++i) out[static_cast<std::size_t>(i)] = std::min(pixels - 1, static_cast<int>(std::floor((i + 0.5) * step)));
    return out;
}

}  // namespace

Status read_reduced_copy(GDALRasterBandH band, const std::string &path, const HeightCoding &coding, unsigned workers,
                         HeightGrid &into) {
    const int width = GDALGetRasterBandXSize(band), height = GDALGetRasterBandYSize(band);
    const double pixels = static_cast<double>(width) * height, limit = static_cast<double>(kMaxGridSamples);
    // The linear factor that brings width times height down to the limit. At four times the limit
    // it is 2, and each side halves.
    const double ratio = pixels > limit ? std::sqrt(pixels / limit) : 1.0;
    // Truncation keeps the product at or under the limit, and the floor of 1 keeps a very thin DEM
    // from giving an empty side.
    into.width = std::max(1, static_cast<int>(width / ratio));
    into.height = std::max(1, static_cast<int>(height / ratio));
    into.x0 = into.y0 = 0;
    // The step is the exact ratio of pixels to cells and need not be whole.
    into.x_step = static_cast<double>(width) / into.width;
    into.y_step = static_cast<double>(height) / into.height;
    into.values.resize(static_cast<std::size_t>(into.width) * into.height);
    const std::vector<int> columns = nearest(width, into.width), rows = nearest(height, into.height);

    // Rectangles of whole blocks: as many blocks of a block row as make kTaskPixels, then as many
    // block rows of those.
    int block_width = 0, block_height = 0;
    GDALGetBlockSize(band, &block_width, &block_height);
    // A block size of zero or less, or one larger than the raster, is brought within 1..raster
    // size.
    block_width = std::clamp(block_width, 1, width);
    block_height = std::clamp(block_height, 1, height);
    const std::size_t block = static_cast<std::size_t>(block_width) * static_cast<std::size_t>(block_height);
    // Example: 256 x 256 blocks are 65536 pixels, so 2^19 / 65536 = 8 blocks give 2048 columns,
    // and then 2^19 / (2048 * 256) = 1 block row gives 256 rows.
    const int chunk_columns = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(width), static_cast<std::size_t>(block_width) * std::max<std::size_t>(1, kTaskPixels / block)));
    const int band_rows = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(height),
        static_cast<std::size_t>(block_height) *
            std::max<std::size_t>(1, kTaskPixels / (static_cast<std::size_t>(chunk_columns) * block_height))));
    // Rounded-up division, so a partial rectangle at the right or bottom edge still gets a task.
    const std::size_t across = static_cast<std::size_t>((width + chunk_columns - 1) / chunk_columns);
    const std::size_t down = static_cast<std::size_t>((height + band_rows - 1) / band_rows);

    // At least one reader, even if the worker count is 0.
    std::vector<Reader> readers(std::max(1u, workers));
    return parallel_for(across * down, workers, [&](std::size_t task, unsigned worker) -> Status {
        GdalErrorScope errors;
        Reader &reader = readers[worker];
        if (!reader.dataset) {
            reader.dataset = open_geotiff(path);
            if (!reader.dataset)
                return make_error(errors.describe("cannot read geotiff input " + std::filesystem::path(path).filename().string()));
            reader.band = GDALGetRasterBand(reader.dataset, 1);
        }
        // Tasks are numbered across each band of rows, then down.
        const int x0 = static_cast<int>(task % across) * chunk_columns, x1 = std::min(width, x0 + chunk_columns);
        const int y0 = static_cast<int>(task / across) * band_rows, y1 = std::min(height, y0 + band_rows);
        // These two searches find exactly the cells whose chosen column lies in [x0, x1). Because
        // the rectangles split the columns without overlap, each cell is written by one task only.
        const auto first_column = std::lower_bound(columns.begin(), columns.end(), x0) - columns.begin();
        const auto end_column = std::lower_bound(columns.begin(), columns.end(), x1) - columns.begin();
        const auto first_row = std::lower_bound(rows.begin(), rows.end(), y0) - rows.begin();
        const auto end_row = std::lower_bound(rows.begin(), rows.end(), y1) - rows.begin();
        // If no chosen pixel falls in this rectangle, nothing is read.
        if (first_column == end_column || first_row == end_row) return {};
        reader.row.resize(static_cast<std::size_t>(x1 - x0));
        for (auto j = first_row; j < end_row; ++j) {
            // Only the chosen rows are read, each as a single row the width of the rectangle.
            if (GDALRasterIO(reader.band, GF_Read, x0, rows[static_cast<std::size_t>(j)], x1 - x0, 1, reader.row.data(), x1 - x0, 1,
                             GDT_Float32, 0, 0) != CE_None)
                return make_error(errors.describe("cannot read geotiff elevations"));
            float *cells = into.values.data() + static_cast<std::size_t>(j) * into.width;
            for (auto i = first_column; i < end_column; ++i) {
                const float v = reader.row[static_cast<std::size_t>(columns[static_cast<std::size_t>(i)] - x0)];
                cells[i] = coding.missing(v) ? std::nanf("") : static_cast<float>(v * coding.scale + coding.offset);
            }
        }
        // Every pixel of these blocks that the copy needs is taken.
        GDALFlushRasterCache(reader.band);
        return {};
    });
}

}  // namespace vaxo::engine
