#pragma once
// A point tile's positions and colours as one Draco stream, the content of a pnts tile under
// 3DTILES_draco_point_compression, at the precision draco_encoding.h gives, on a grid on which
// every point decodes within the bounds of the points given.

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

struct DracoPoints {
    std::string stream;
    int position_id = -1, rgb_id = -1;  // the properties' ids in the stream; -1: not there
};

// xyz: three floats per point; rgb: three bytes per point, or empty. The stream is empty when no
// such grid was found: the points are to be written plain.
Result<DracoPoints> draco_points(std::span<const float> xyz, std::span<const std::uint8_t> rgb);

}  // namespace vaxo::engine
