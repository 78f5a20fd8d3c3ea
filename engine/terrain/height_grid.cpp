/*
 * Samples a grid of heights at pixel positions and fills such grids from a GDAL band. Sampling
 * interpolates bilinearly between cell centres. Near missing values it falls back to a weighted
 * mean of the valid neighbours. read_heights reads a window into a grid of chosen size, turning
 * missing values into NaN and decoding the rest with the band's scale and offset.
 */
#include "engine/terrain/height_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/vector/gdal_errors.h"

namespace vaxo::engine {

double HeightGrid::sample(double px, double py) const {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // For example, with x0 0 and x_step 4, px 10 gives gx 2.5, the middle of cell 2.
    const double gx = (px - x0) / x_step, gy = (py - y0) / y_step;
    // The negated form also turns a NaN position into NaN.
    if (!(gx >= 0 && gy >= 0 && gx <= width && gy <= height)) return nan;
    // Cell centres lie at half cells: gx 2.5 gives fx 2, x 2, tx 0, exactly on cell 2's centre.
    const double fx = gx - 0.5, fy = gy - 0.5;
    const int x = static_cast<int>(std::floor(fx)), y = static_cast<int>(std::floor(fy));
    const double tx = fx - x, ty = fy - y;
    // At the grid's outer half cells the 2x2 block would leave the grid, so those positions take
    // the clamped loop below.
    if (x >= 0 && y >= 0 && x + 1 < width && y + 1 < height) {
        const float *p = values.data() + static_cast<std::size_t>(y) * width + x;
        const double a = p[0], b = p[1], c = p[width], d = p[width + 1];
        // All four neighbours valid, as nearly everywhere: plain bilinear.
        if (!std::isnan(a + b + c + d)) return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
    }
    double sum = 0, weight = 0;
    for (int dy = 0; dy <= 1; ++dy) {
        for (int dx = 0; dx <= 1; ++dx) {
            const int cx = std::clamp(x + dx, 0, width - 1), cy = std::clamp(y + dy, 0, height - 1);
            const float v = values[static_cast<std::size_t>(cy) * width + cx];
            const double w = (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty);
            // Skipping zero weights keeps a NaN neighbour that does not contribute from spoiling
            // the result.
            if (std::isnan(v) || w <= 0) continue;
            sum += v * w;
            weight += w;
        }
    }
    // Near missing values only the valid neighbours count, never a blend towards nothing.
    return weight > 0 ? sum / weight : nan;
}

bool HeightGrid::any_valid() const {
    return std::any_of(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
}

Status read_heights(GDALRasterBandH band, const HeightCoding &coding, int x0, int y0, int width, int height, int buffer_width,
                    int buffer_height, HeightGrid &into) {
    GdalErrorScope errors;
    into.width = buffer_width;
    into.height = buffer_height;
    into.x0 = x0;
    into.y0 = y0;
    // For example, 4000 pixels read into 1000 cells gives x_step 4, and GDAL resamples during the
    // read.
    into.x_step = static_cast<double>(width) / buffer_width;
    into.y_step = static_cast<double>(height) / buffer_height;
    into.values.resize(static_cast<std::size_t>(buffer_width) * buffer_height);
    if (GDALRasterIO(band, GF_Read, x0, y0, width, height, into.values.data(), buffer_width, buffer_height, GDT_Float32, 0, 0) !=
        CE_None)
        return make_error(errors.describe("cannot read geotiff elevations"));
    for (float &v : into.values) {
        if (coding.missing(v)) v = std::nanf("");
        else v = static_cast<float>(v * coding.scale + coding.offset);
    }
    return {};
}

}  // namespace vaxo::engine
