#pragma once
// Uncompressed LAS 1.0-1.4 point records, point formats 0 to 10.

#include <cstdio>
#include <memory>
#include <string>

#include "engine/pointcloud/point.h"
#include "engine/pointcloud/source_crs.h"

namespace vaxo::engine {

struct LasHeader {
    int version_major = 0, version_minor = 0;
    int point_format = 0;
    std::uint32_t header_size = 0, point_offset = 0, record_length = 0;
    std::uint64_t point_count = 0;
    double scale[3] = {1, 1, 1}, offset[3] = {0, 0, 0};
    double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};
    int color_offset = -1;  // byte offset of RGB in a record, -1 without colour
    SourceCrs crs;          // from the LASF_Projection records; empty when the file names none
    std::uint64_t extra_records = 0;  // whole records after the counted ones, which are not read

    // Whether a decoded point lies far outside the header's bounds (beyond them by more than their
    // largest extent, and at least 1 m): a corrupt scale, offset or bounds. Never when the header
    // gives no bounds (all zero, as some writers leave them).
    bool far_outside(const Point &p) const;
};

Result<LasHeader> read_las_header(const std::string &path);

class LasPointReader : public PointReader {
public:
    static constexpr std::uint64_t kChunkPoints = 131072;
    static Result<std::unique_ptr<LasPointReader>> open(const std::string &path, std::uint64_t chunk_points = kChunkPoints);
    ~LasPointReader() override;

    std::size_t chunk_count() const override;
    Status read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const override;
    bool has_color() const override { return m_header.color_offset >= 0; }
    const LasHeader &header() const { return m_header; }

private:
    LasPointReader() = default;
    int m_fd = -1;
    LasHeader m_header;
    std::uint64_t m_chunk_points = 1;
};

}  // namespace vaxo::engine
