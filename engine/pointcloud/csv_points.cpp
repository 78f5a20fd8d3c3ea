#include "engine/pointcloud/csv_points.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/common/files.h"

namespace vaxo::engine {

namespace {

constexpr std::size_t kBlock = 4 << 20;
constexpr std::size_t kBatch = 65536;
// A line longer than this holds no point; it is skipped without being kept in memory whole.
constexpr std::size_t kMaxLine = 1 << 20;

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : line) {
        const bool is_sep = sep == ' ' ? (c == ' ' || c == '\t') : c == sep;
        if (is_sep) {
            if (sep != ' ' || !current.empty()) fields.push_back(current);
            current.clear();
        } else if (c != '\r' && c != '"') {
            current.push_back(c);
        }
    }
    if (sep != ' ' || !current.empty()) fields.push_back(current);
    for (auto &f : fields) {
        auto b = f.find_first_not_of(" \t");
        auto e = f.find_last_not_of(" \t");
        f = b == std::string::npos ? std::string() : f.substr(b, e - b + 1);
    }
    return fields;
}

bool is_number(const std::string &text) {
    double v;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size();
}

int find_column(const std::vector<std::string> &names, std::initializer_list<const char *> candidates) {
    for (const char *candidate : candidates)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (lower_ascii(names[i]) == candidate) return static_cast<int>(i);
    return -1;
}

}  // namespace

Result<std::unique_ptr<CsvPointReader>> CsvPointReader::open(const std::string &path) {
    std::unique_ptr<CsvPointReader> reader(new CsvPointReader());
    reader->m_size = TRY(file_bytes(path));
    reader->m_file = std::fopen(path.c_str(), "rb");
    if (!reader->m_file) return make_error("cannot read " + path + ": " + os_error(errno));

    // The first non-empty line tells the separator and whether there is a header.
    std::string first;
    int c;
    while ((c = std::fgetc(reader->m_file)) != EOF) {
        if (c == '\n') {
            if (first.find_first_not_of(" \t\r") != std::string::npos) break;
            first.clear();
            continue;
        }
        first.push_back(static_cast<char>(c));
        if (first.size() > 65536) return make_error("csv line too long in " + path);
    }
    if (first.find_first_not_of(" \t\r") == std::string::npos) return make_error("csv input is empty: " + path);
    const auto count = [&](char ch) { return std::count(first.begin(), first.end(), ch); };
    if (count(',') > 0) reader->m_separator = ',';
    else if (count(';') > 0) reader->m_separator = ';';
    else if (count('\t') > 0) reader->m_separator = '\t';
    else reader->m_separator = ' ';

    const auto fields = split(first, reader->m_separator);
    const bool header = !fields.empty() && !is_number(fields[0]);
    if (header) {
        reader->m_xyz[0] = find_column(fields, {"x", "lon", "lng", "long", "longitude", "easting"});
        reader->m_xyz[1] = find_column(fields, {"y", "lat", "latitude", "northing"});
        reader->m_xyz[2] = find_column(fields, {"z", "alt", "altitude", "elevation", "height", "h"});
        if (reader->m_xyz[0] < 0 || reader->m_xyz[1] < 0 || reader->m_xyz[2] < 0)
            return make_error("csv header names no x, y and z columns: " + path);
        reader->m_color[0] = find_column(fields, {"r", "red"});
        reader->m_color[1] = find_column(fields, {"g", "green"});
        reader->m_color[2] = find_column(fields, {"b", "blue"});
        if (reader->m_color[0] < 0 || reader->m_color[1] < 0 || reader->m_color[2] < 0)
            reader->m_color[0] = reader->m_color[1] = reader->m_color[2] = -1;
        reader->m_consumed = static_cast<std::uint64_t>(std::ftell(reader->m_file));
    } else {
        if (fields.size() < 3) return make_error("csv lines need at least x, y and z: " + path);
        if (fields.size() >= 6) {
            reader->m_color[0] = 3;
            reader->m_color[1] = 4;
            reader->m_color[2] = 5;
        }
        std::rewind(reader->m_file);
    }
    int needed = 0;
    for (int i : reader->m_xyz) needed = std::max(needed, i + 1);
    for (int i : reader->m_color) needed = std::max(needed, i + 1);
    reader->m_needed_columns = needed;
    return reader;
}

CsvPointReader::~CsvPointReader() {
    if (m_file) std::fclose(m_file);
}

double CsvPointReader::fraction_read() const { return m_size ? static_cast<double>(m_consumed) / m_size : 1.0; }

bool CsvPointReader::read_block() {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
    const std::size_t old = m_buffer.size();
    m_buffer.resize(old + kBlock);
    const std::size_t n = std::fread(m_buffer.data() + old, 1, kBlock, m_file);
    m_buffer.resize(old + n);
    if (n == 0) m_eof = true;
    return n > 0;
}

bool CsvPointReader::parse_line(const char *p, const char *end, Point &point) const {
    double values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int column = 0;
    // Map column index -> slot (0..2 xyz, 3..5 rgb).
    auto slot_of = [&](int col) {
        for (int i = 0; i < 3; ++i)
            if (m_xyz[i] == col) return i;
        for (int i = 0; i < 3; ++i)
            if (m_color[i] == col) return 3 + i;
        return -1;
    };
    const bool blank_sep = m_separator == ' ';
    while (p <= end && column < m_needed_columns) {
        if (blank_sep)
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const char *field_end = p;
        if (blank_sep) {
            while (field_end < end && *field_end != ' ' && *field_end != '\t') ++field_end;
        } else {
            while (field_end < end && *field_end != m_separator) ++field_end;
        }
        const int slot = slot_of(column);
        if (slot >= 0) {
            const char *b = p;
            const char *e = field_end;
            while (b < e && (*b == ' ' || *b == '"')) ++b;
            while (e > b && (e[-1] == ' ' || e[-1] == '"' || e[-1] == '\r')) --e;
            if (b < e && *b == '+') ++b;
            auto [q, ec] = std::from_chars(b, e, values[slot]);
            if (ec != std::errc() || q != e || !std::isfinite(values[slot])) return false;
        }
        ++column;
        p = field_end + 1;
    }
    if (column < m_needed_columns) return false;
    point.x = values[0];
    point.y = values[1];
    point.z = values[2];
    auto channel = [](double v) {
        return static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
    };
    point.r = channel(values[3]);
    point.g = channel(values[4]);
    point.b = channel(values[5]);
    point.unused = 0;
    return true;
}

Result<bool> CsvPointReader::next(std::vector<Point> &out) {
    out.clear();
    while (out.size() < kBatch) {
        const char *begin = m_buffer.data() + m_pos;
        const char *stop = m_buffer.data() + m_buffer.size();
        const char *newline = static_cast<const char *>(std::memchr(begin, '\n', stop - begin));
        if (!newline) {
            if (!m_eof) {
                if (static_cast<std::size_t>(stop - begin) > kMaxLine) {
                    if (!m_in_long_line) ++m_skipped;
                    m_in_long_line = true;
                    m_consumed += static_cast<std::size_t>(stop - begin);
                    m_pos = m_buffer.size();
                }
                read_block();
                continue;
            }
            if (m_pos >= m_buffer.size()) break;
            newline = stop;  // last line without a line end
        }
        const char *line_end = newline;
        if (line_end > begin && line_end[-1] == '\r') --line_end;
        const std::size_t advance = static_cast<std::size_t>(newline - begin) + (newline < stop ? 1 : 0);
        m_pos += advance;
        m_consumed += advance;
        if (m_in_long_line) {  // the end of a line already skipped
            m_in_long_line = false;
            continue;
        }
        bool blank = true;
        for (const char *q = begin; q < line_end; ++q)
            if (*q != ' ' && *q != '\t') {
                blank = false;
                break;
            }
        if (blank) continue;
        Point point{};
        if (parse_line(begin, line_end, point)) out.push_back(point);
        else ++m_skipped;
    }
    if (std::ferror(m_file)) return make_error("read error in csv input");
    return !out.empty();
}

}  // namespace vaxo::engine
