#pragma once
// The whole DEM in at most kMaxGridSamples heights, each cell the height of the pixel nearest its
// centre, read on several threads at once: each has a dataset of its own and takes a rectangle of
// the DEM's blocks at a time, and lets the blocks go once it has taken the pixels it needs from
// them. Which thread reads which rectangle changes nothing in the copy.

#include <string>

#include <gdal.h>

#include "core/result.h"
#include "engine/terrain/height_grid.h"

namespace vaxo::engine {

// `band` is the DEM's first band (its size and block layout are read from it); `path` is opened
// again by each thread.
Status read_reduced_copy(GDALRasterBandH band, const std::string &path, const HeightCoding &coding, unsigned workers,
                         HeightGrid &into);

}  // namespace vaxo::engine
