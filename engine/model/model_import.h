#pragma once
// 3D models through Assimp: import with textures embedded, statistics, and GLB export.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/scene.h>

#include "core/result.h"

namespace vaxo::engine {

struct Bounds3 {
    std::array<double, 3> min{1e300, 1e300, 1e300};
    std::array<double, 3> max{-1e300, -1e300, -1e300};
    bool empty() const { return min[0] > max[0]; }
    // In the header: the point-cloud phases call it for every point, where a call cost more than
    // its comparisons.
    void add(double x, double y, double z) {
        min[0] = std::min(min[0], x);
        min[1] = std::min(min[1], y);
        min[2] = std::min(min[2], z);
        max[0] = std::max(max[0], x);
        max[1] = std::max(max[1], y);
        max[2] = std::max(max[2], z);
    }
    void add(const Bounds3 &other);
};

struct ModelStats {
    std::size_t meshes = 0, vertices = 0, faces = 0, materials = 0, textures = 0;
    Bounds3 bounds;  // in the model's own (glTF, y-up) coordinates, node transforms applied
    std::size_t non_finite_vertices = 0;  // positions (node transforms applied) that are NaN or infinite
};

struct ImportedModel {
    std::unique_ptr<aiScene> scene;  // identical vertices joined (see join_vertices.h): meshes are indexed
};

// Reads a model; textures that cannot be found are dropped from their materials with a warning,
// so the written model never refers to files that are not there. Only files in or below the
// model's folder are read. Names that are not UTF-8 are read as Latin-1.
Result<ImportedModel> import_model(const std::string &path, std::vector<std::string> &warnings);

ModelStats model_stats(const aiScene *scene);

// A model with NaN or infinite positions cannot be written as a usable model or tile.
Status require_finite_positions(const ModelStats &stats);

// The scene as one GLB file (images inside the binary buffer), held by Assimp's export blob.
class GlbBlob {
public:
    explicit GlbBlob(const aiExportDataBlob *blob) : m_blob(blob) {}
    std::string_view bytes() const {
        return {static_cast<const char *>(m_blob->data), m_blob->size};
    }

private:
    std::unique_ptr<const aiExportDataBlob> m_blob;
};

// The scene keeps its index: vertices joined on import are written once each, and those the
// exporter finds near enough to be one are joined as well.
Result<GlbBlob> export_glb(aiScene *scene);

}  // namespace vaxo::engine
