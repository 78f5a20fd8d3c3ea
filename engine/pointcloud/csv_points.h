#pragma once
// Point clouds as text: x,y,z[,r,g,b] per line, with or without a header naming the columns
// (x/y/z, lon/lat/alt, easting/northing, r/g/b or red/green/blue). Comma, semicolon, tab or
// blank separated. Lines that do not hold numbers, or are too long to be a point, are skipped and
// counted.

#include <cstdio>
#include <memory>
#include <string>

#include "engine/pointcloud/point.h"

namespace vaxo::engine {

class CsvPointReader : public PointReader {
public:
    static Result<std::unique_ptr<CsvPointReader>> open(const std::string &path);
    ~CsvPointReader() override;

    Result<bool> next(std::vector<Point> &out) override;
    double fraction_read() const override;
    bool has_color() const override { return m_color[0] >= 0; }
    std::uint64_t skipped_lines() const { return m_skipped; }

private:
    CsvPointReader() = default;
    bool parse_line(const char *begin, const char *end, Point &point) const;
    bool read_block();

    std::FILE *m_file = nullptr;
    std::uint64_t m_size = 0, m_consumed = 0, m_skipped = 0;
    char m_separator = ',';
    int m_xyz[3] = {0, 1, 2};
    int m_color[3] = {-1, -1, -1};
    int m_needed_columns = 3;
    std::string m_buffer;
    std::size_t m_pos = 0;
    bool m_eof = false;
    bool m_in_long_line = false;
};

}  // namespace vaxo::engine
