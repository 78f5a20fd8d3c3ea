#pragma once
// The bounds of a glTF document's positions as a reader places them: every position of the default
// scene's meshes, as stored (floats), taken through its node's transforms from the root down. A
// position stream that is not stored plainly (Draco) counts by its accessor's bounds, which hold
// the values as decoded.

#include "core/result.h"
#include "engine/model/glb_container.h"
#include "engine/model/model_import.h"

namespace vaxo::engine {

Result<Bounds3> written_bounds(const GlbParts &glb);

}  // namespace vaxo::engine
