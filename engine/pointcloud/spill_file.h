#pragma once
// Binary point files on disk that let the tiler work on inputs far larger than memory.

#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/model/model_import.h"
#include "engine/pointcloud/point.h"

namespace vaxo::engine {

// Spill files read one after the other as one stream of points, in chunks of at most a fixed
// number of points (see PointReader). With `release`, the files are the reader's to empty: a
// released chunk's part of its file is punched out (the files keep their size, full of holes).
class SpillReader : public PointReader {
public:
    static Result<std::unique_ptr<SpillReader>> open(const std::vector<std::filesystem::path> &paths, bool has_color,
                                                     bool release = false);
    static Result<std::unique_ptr<SpillReader>> open(const std::filesystem::path &path, bool has_color, bool release = false) {
        return open(std::vector<std::filesystem::path>{path}, has_color, release);
    }
    ~SpillReader() override;
    std::size_t chunk_count() const override { return m_chunks.size(); }
    Status read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const override;
    bool has_color() const override { return m_has_color; }
    void release_chunk(std::size_t chunk) const override;

private:
    struct Chunk {
        std::size_t file;
        std::uint64_t first_in_file;
        std::size_t count;
    };
    SpillReader() = default;
    std::vector<int> m_fds;
    std::vector<std::filesystem::path> m_paths;
    std::vector<Chunk> m_chunks;
    bool m_has_color = false, m_release = false;
};

// Hands the points [first, first + count) of a spill file to `visit` in batches.
Status visit_spill_range(const std::filesystem::path &path, std::uint64_t first, std::uint64_t count,
                         const std::function<void(std::span<const Point>)> &visit);

// Reads a whole spill file into `into` (resized to it; the storage is reused between calls).
Status read_all_points(const std::filesystem::path &path, std::vector<Point> &into);

Status append_points(const std::filesystem::path &path, const Point *points, std::size_t count);

// Writes points into an open work file at the place of point `first` (several threads may write
// separate places of one file).
Status write_points_at(int fd, std::uint64_t first, const Point *points, std::size_t count, const std::filesystem::path &path);

// The spill files of one split, one per tile being filled. Appending is safe from several threads
// at once; each file keeps whole runs of points in the order they were appended. The files stay
// open while the set lives, as many as the process may keep open; beyond that a file is opened per
// run.
class SpillSet {
public:
    explicit SpillSet(std::filesystem::path dir) : m_dir(std::move(dir)) {}
    ~SpillSet();
    SpillSet(const SpillSet &) = delete;
    SpillSet &operator=(const SpillSet &) = delete;

    // Before any point is appended.
    int add_target(const std::string &name);
    std::size_t size() const { return m_targets.size(); }
    const std::filesystem::path &path(int target) const { return m_targets[static_cast<std::size_t>(target)]->path; }
    Status append(int target, const Point *points, std::size_t count);
    // Closes the files kept open, answering the first failure.
    Status close();

private:
    struct Target {
        std::filesystem::path path;
        std::mutex lock;
        int fd = -1;
        bool kept_closed = false;  // no descriptor to spare when it was first appended to
    };
    std::filesystem::path m_dir;
    std::vector<std::unique_ptr<Target>> m_targets;
};

// One thread's way into a SpillSet: a buffer of a fixed size per target, shared out of the
// budget, appended to its file whenever it is full. The buffers are slices of one mapping, in huge
// pages where the system gives them: filled point by point in no order, they would otherwise cost
// a page fault, and an allocation, for every few points they take in.
class SpillWriter {
public:
    SpillWriter(SpillSet &set, std::size_t buffer_points);
    ~SpillWriter();
    SpillWriter(SpillWriter &&other) noexcept;
    SpillWriter(const SpillWriter &) = delete;
    SpillWriter &operator=(const SpillWriter &) = delete;
    SpillWriter &operator=(SpillWriter &&) = delete;

    Status add(int target, const Point &point) {
        Target &t = m_targets[static_cast<std::size_t>(target)];
        m_points[static_cast<std::size_t>(target) * m_block + t.held] = point;
        ++t.count;
        if (++t.held == m_block) return flush(target);
        return {};
    }
    Status flush();

    std::uint64_t count(int target) const { return m_targets[static_cast<std::size_t>(target)].count; }

private:
    struct Target {
        std::size_t held = 0;  // points in its buffer
        std::uint64_t count = 0;
    };
    Status flush(int target);
    SpillSet *m_set;
    std::size_t m_block;
    std::vector<Target> m_targets;
    Point *m_points = nullptr;  // m_block points per target
    std::size_t m_mapped_bytes = 0;
    std::vector<Point> m_unmapped;  // where no mapping could be had
};

}  // namespace vaxo::engine
