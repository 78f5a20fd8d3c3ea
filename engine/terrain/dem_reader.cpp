/*
 * Samples a tile's heights from a shared DemSource. Each call turns the tile's longitude and
 * latitude grid into the DEM's pixel positions through this reader's own approximating
 * transformer. When the source's reduced copy is coarser than the spacing of those positions, a
 * full-resolution window under them is read, through the shared blocks when they are usable.
 * Otherwise the heights come from the reduced copy. The reader owns its dataset and transformer
 * and reuses its scratch vectors from call to call.
 */
#include "engine/terrain/dem_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gdal_alg.h>

#include "engine/terrain/dem_source.h"

namespace vaxo::engine {

DemReader::DemReader(const DemSource &source, GDALDatasetH dataset, void *to_pixels)
    : m_source(source), m_dataset(dataset), m_band(GDALGetRasterBand(dataset, 1)), m_to_pixels(to_pixels) {}

DemReader::~DemReader() {
    if (m_to_pixels) GDALDestroyApproxTransformer(m_to_pixels);
    if (m_dataset) GDALClose(m_dataset);
}

Status DemReader::sample(double west, double south, double size, int n, std::vector<double> &heights) {
    const int width = m_source.m_width, height = m_source.m_height;
    const GeoBounds &bounds = m_source.m_bounds;
    const HeightGrid &reduced = m_source.m_reduced;
    const std::size_t count = static_cast<std::size_t>(n) * n;
    m_x.resize(count);
    m_y.resize(count);
    // m_z is the transform's third coordinate and starts at zero; m_ok is set by the transform for
    // each point.
    m_z.assign(count, 0);
    m_ok.assign(count, 0);
    // Into the DEM's own turn of the globe: a tile at -179.8 samples a DEM given up to 180.5.
    const double centre = (bounds.west + bounds.east) / 2;
    m_lons.resize(static_cast<std::size_t>(n));
    for (int col = 0; col < n; ++col) {
        const double lon = west + size * col / (n - 1);
        // A DEM spanning 179.5 to 180.5 has centre 180; for lon -179.8, round((180 + 179.8) / 360)
        // = 1, so it becomes 180.2, inside the DEM's range.
        m_lons[static_cast<std::size_t>(col)] = lon + 360 * std::round((centre - lon) / 360);
    }
    for (int row = 0; row < n; ++row) {
        // Row 0 is the north edge (south + size) and row n - 1 the south edge.
        const double lat = south + size * (n - 1 - row) / (n - 1);
        const std::size_t first = static_cast<std::size_t>(row) * n;
        std::copy(m_lons.begin(), m_lons.end(), m_x.begin() + static_cast<std::ptrdiff_t>(first));
        std::fill_n(m_y.begin() + static_cast<std::ptrdiff_t>(first), n, lat);
        // Row by row: the transformer interpolates along lines.
        GDALApproxTransform(m_to_pixels, TRUE, n, m_x.data() + first, m_y.data() + first, m_z.data() + first, m_ok.data() + first);
    }
    // A sample counts only if the transform succeeded and it lands within the raster's pixel
    // extent, far edges included.
    const auto inside = [&](std::size_t i) { return m_ok[i] && m_x[i] >= 0 && m_y[i] >= 0 && m_x[i] <= width && m_y[i] <= height; };

    // Where the reduced copy is coarser than the samples, the pixels under them are read whole.
    const double reduced_step = std::max(reduced.x_step, reduced.y_step);
    // spacing holds the smallest squared distance, in pixels, between neighbouring samples until
    // the square root below; when reduced_step <= 1 it stays 1e300, so the window is never read.
    double spacing = 1e300, min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    if (reduced_step > 1) {
        for (int row = 0; row < n; ++row)
            for (int col = 0; col < n; ++col) {
                const std::size_t i = static_cast<std::size_t>(row) * n + col;
                if (!inside(i)) continue;
                min_x = std::min(min_x, m_x[i]), max_x = std::max(max_x, m_x[i]);
                min_y = std::min(min_y, m_y[i]), max_y = std::max(max_y, m_y[i]);
                const auto squared = [&](std::size_t j) {
                    return (m_x[j] - m_x[i]) * (m_x[j] - m_x[i]) + (m_y[j] - m_y[i]) * (m_y[j] - m_y[i]);
                };
                // Only the right and lower neighbours are compared, so each neighbouring pair is
                // measured once.
                if (col + 1 < n && inside(i + 1)) spacing = std::min(spacing, squared(i + 1));
                if (row + 1 < n && inside(i + n)) spacing = std::min(spacing, squared(i + n));
            }
        spacing = std::sqrt(spacing);
    }
    heights.assign(count, std::numeric_limits<double>::quiet_NaN());
    // min_x <= max_x fails when no sample lies inside. For example, with a reduced step of 4
    // pixels and samples 1.5 pixels apart, the window is read.
    if (reduced_step > 1 && spacing < reduced_step && min_x <= max_x) {
        // The pixels under the samples, with a margin for their neighbours.
        const int x0 = std::max(0, static_cast<int>(std::floor(min_x)) - 2), y0 = std::max(0, static_cast<int>(std::floor(min_y)) - 2);
        // The margin of 2 pixels is clamped to the raster's edges.
        const int x1 = std::min(width, static_cast<int>(std::ceil(max_x)) + 2), y1 = std::min(height, static_cast<int>(std::ceil(max_y)) + 2);
        const std::size_t pixels = static_cast<std::size_t>(x1 - x0) * static_cast<std::size_t>(y1 - y0);
        // A window above kMaxGridSamples falls back to the reduced copy below.
        if (pixels <= kMaxGridSamples) {
            // Read for this tile alone and let go at once, within what the readers share.
            WindowBudget::Lease lease(m_source.m_windows, pixels);
            HeightGrid window;
            // Both paths fill the window at full resolution. Its x0 and y0 let window.sample take
            // the same whole-raster pixel positions as the reduced copy.
            if (m_source.m_blocks->usable())
                TRY(m_source.m_blocks->read(m_band, x0, y0, x1 - x0, y1 - y0, window));
            else
                TRY(read_heights(m_band, m_source.m_coding, x0, y0, x1 - x0, y1 - y0, x1 - x0, y1 - y0, window));
            for (std::size_t i = 0; i < count; ++i)
                if (inside(i)) heights[i] = window.sample(m_x[i], m_y[i]);
            return {};
        }
    }
    // Samples outside the raster keep the NaN they were given.
    for (std::size_t i = 0; i < count; ++i)
        if (inside(i)) heights[i] = reduced.sample(m_x[i], m_y[i]);
    return {};
}

}  // namespace vaxo::engine
