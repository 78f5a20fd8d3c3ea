#pragma once
// Heights of a block of a DEM's pixels as the tiles sample them: read through GDAL, scaled and offset
// as the band says, with NaN where the band has no value.

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <gdal.h>

#include "core/result.h"

namespace vaxo::engine {

// How a band's stored values become heights in metres.
struct HeightCoding {
    double scale = 1, offset = 0, nodata = 0;
    bool has_nodata = false;

    // A stored value that holds no height: the band's nodata value, or not a finite number.
    bool missing(float stored) const { return (has_nodata && stored == static_cast<float>(nodata)) || !std::isfinite(stored); }
};

// Leaves new elements as they come (a resize writes nothing), so a large grid's pages are first
// touched by the threads that fill it, at once, rather than zeroed by one beforehand.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U *) noexcept {}
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

struct HeightGrid {
    int width = 0, height = 0;
    double x0 = 0, y0 = 0;           // the DEM pixel position of the grid's corner
    double x_step = 1, y_step = 1;   // DEM pixels a grid cell spans
    std::vector<float, UninitialisedAllocator<float>> values;  // every one written before it is read

    // Bilinear at a DEM pixel position (pixel i's centre at i + 0.5) among the valid neighbours only;
    // NaN when none is valid or the position lies beyond the grid.
    double sample(double px, double py) const;
    bool any_valid() const;
};

// The pixels [x0, x0 + width) x [y0, y0 + height) of the band into a grid of buffer_width x
// buffer_height cells (fewer than the pixels: GDAL picks the nearest).
Status read_heights(GDALRasterBandH band, const HeightCoding &coding, int x0, int y0, int width, int height, int buffer_width,
                    int buffer_height, HeightGrid &into);

}  // namespace vaxo::engine
