#pragma once
// Binary point files on disk that let the tiler work on inputs far larger than memory.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/model_import.h"
#include "engine/pointcloud/point.h"

namespace vaxo::engine {

class SpillReader : public PointReader {
public:
    static Result<std::unique_ptr<SpillReader>> open(const std::filesystem::path &path, bool has_color);
    ~SpillReader() override;
    Result<bool> next(std::vector<Point> &out) override;
    double fraction_read() const override;
    bool has_color() const override { return m_has_color; }

private:
    SpillReader() = default;
    std::FILE *m_file = nullptr;
    std::uint64_t m_total = 0, m_read = 0;
    bool m_has_color = false;
};

Result<std::vector<Point>> read_all_points(const std::filesystem::path &path);

// Many spill files filled at once (one per tile being distributed), with a shared memory budget:
// when the buffered points exceed it, every buffer is appended to its file.
class SpillSet {
public:
    SpillSet(std::filesystem::path dir, std::size_t buffer_points) : m_dir(std::move(dir)), m_limit(buffer_points) {}

    int add_target(const std::string &name);
    Status add(int target, const Point &point) {
        Target &t = m_targets[static_cast<std::size_t>(target)];
        t.buffer.push_back(point);
        t.bounds.add(point.x, point.y, point.z);
        ++t.count;
        if (++m_buffered >= m_limit) return flush();
        return {};
    }
    Status flush();

    const std::filesystem::path &path(int target) const { return m_targets[static_cast<std::size_t>(target)].path; }
    std::uint64_t count(int target) const { return m_targets[static_cast<std::size_t>(target)].count; }
    const Bounds3 &bounds(int target) const { return m_targets[static_cast<std::size_t>(target)].bounds; }

private:
    struct Target {
        std::filesystem::path path;
        std::vector<Point> buffer;
        std::uint64_t count = 0;
        Bounds3 bounds;
    };
    std::filesystem::path m_dir;
    std::size_t m_limit;
    std::size_t m_buffered = 0;
    std::vector<Target> m_targets;
};

Status append_points(const std::filesystem::path &path, const Point *points, std::size_t count);

}  // namespace vaxo::engine
