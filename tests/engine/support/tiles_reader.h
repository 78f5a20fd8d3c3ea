#pragma once
// Reading 3D Tiles output back, independently of the engine's writer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine_test {

namespace fs = std::filesystem;

struct PntsContent {
    std::uint64_t count = 0;
    std::array<double, 3> rtc{0, 0, 0};
    std::vector<std::array<double, 3>> positions;  // absolute (RTC applied)
    bool has_rgb = false;
    std::vector<std::array<std::uint8_t, 3>> colors;
    std::string error;  // empty when the file is well formed
    bool draco = false;  // read from a 3DTILES_draco_point_compression stream
};
// Plain or Draco-compressed content; a Draco stream is decoded with the draco library.
PntsContent read_pnts(const fs::path &path);

struct TileVisit {
    const nlohmann::json *tile;
    int depth;
    double parent_error;
};
std::vector<TileVisit> collect_tiles(const nlohmann::json &root);

// Whether an axis-aligned "box" volume holds the point (with a small tolerance).
bool box_contains(const nlohmann::json &box, const std::array<double, 3> &p, double tolerance = 1e-3);

}  // namespace engine_test
