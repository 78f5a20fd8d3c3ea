#pragma once
// Draco streams read back with the draco library's own decoder, as a viewer reads them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine_test {

struct DracoGeometry {
    std::string error;  // empty when the stream decodes
    std::uint32_t points = 0, faces = 0;
    std::vector<std::array<float, 3>> positions;  // per point
    std::vector<std::array<std::uint8_t, 3>> colours;  // per point, where the stream has 8-bit colours
    std::vector<int> attribute_ids;  // the unique ids of its attributes, ascending
};

// A mesh stream (faces > 0) or a point cloud stream (faces 0).
DracoGeometry decode_draco(std::string_view stream);

// Every KHR_draco_mesh_compression primitive of a GLB, in the order of its meshes and primitives.
struct DracoPrimitive {
    DracoGeometry geometry;
    std::uint64_t position_count = 0, index_count = 0;  // as its accessors say
    std::array<double, 3> min{}, max{};                 // POSITION's accessor bounds
    bool accessors_without_views = false;               // none of its accessors names a buffer view
    std::vector<int> declared_ids;                      // the attribute ids the extension names, ascending
};
std::vector<DracoPrimitive> draco_primitives(const std::filesystem::path &glb);

}  // namespace engine_test
