#pragma once
// One point as the tiler handles it; also the record of the binary spill files (32 bytes).

#include <cstdint>
#include <vector>

#include "core/result.h"

namespace vaxo::engine {

struct Point {
    double x, y, z;
    std::uint16_t r, g, b;
    std::uint16_t unused;
};
static_assert(sizeof(Point) == 32);

// A stream of points read in batches.
class PointReader {
public:
    virtual ~PointReader() = default;
    // Fills `out` with the next batch (cleared first); false once the input is exhausted.
    virtual Result<bool> next(std::vector<Point> &out) = 0;
    // Share of the input consumed, for progress.
    virtual double fraction_read() const = 0;
    virtual bool has_color() const = 0;
};

}  // namespace vaxo::engine
