#pragma once
// csv and las point clouds -> 3D Tiles with pnts content.

#include "engine/convert.h"
#include "engine/pointcloud/octree_tiler.h"

namespace vaxo::engine {

Status convert_pointcloud(ConversionJob &job);

// The same with explicit tiler limits (the tests use a small memory budget).
Status convert_pointcloud(ConversionJob &job, TilerOptions base_options);

}  // namespace vaxo::engine
