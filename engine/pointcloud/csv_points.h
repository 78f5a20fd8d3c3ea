#pragma once
// Point clouds as text: x,y,z[,r,g,b] per line, with or without a header naming the columns
// (x/y/z, lon/lat/alt, easting/northing, r/g/b or red/green/blue). Comma, semicolon, tab or
// blank separated. Without a header, columns 4 to 6 are colours only when they hold whole numbers
// in a colour's range (normals, say, are not). Lines that do not hold numbers, or are too long to
// be a point, are skipped and counted.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/pointcloud/point.h"

namespace vaxo::engine {

class CsvPointReader : public PointReader {
public:
    // Bytes of text per chunk; a chunk holds the lines that start in it. Small enough that its
    // points stay in the processor's cache on their way to the work file.
    static constexpr std::uint64_t kChunkBytes = 512 << 10;
    // A longer line holds no point: it is skipped.
    static constexpr std::uint64_t kMaxLineBytes = 1 << 20;
    static Result<std::unique_ptr<CsvPointReader>> open(const std::string &path, std::uint64_t chunk_bytes = kChunkBytes);
    ~CsvPointReader() override;

    std::size_t chunk_count() const override;
    Status read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const override;
    bool has_color() const override { return m_color[0] >= 0; }

private:
    CsvPointReader() = default;
    bool parse_line(const char *begin, const char *end, Point &point) const;
    // `readable_end`: where the bytes that may be looked at past `end` stop.
    bool parse_plain_line(const char *begin, const char *end, const char *readable_end, Point &point) const;

    int m_fd = -1;
    std::uint64_t m_size = 0, m_data_start = 0, m_chunk_bytes = kChunkBytes;
    char m_separator = ',';
    int m_xyz[3] = {0, 1, 2};
    int m_color[3] = {-1, -1, -1};
    int m_needed_columns = 3;
    std::vector<std::int8_t> m_slots;  // per column: 0..2 x, y, z; 3..5 r, g, b; -1 unused
};

}  // namespace vaxo::engine
