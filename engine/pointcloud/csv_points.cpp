#include "engine/pointcloud/csv_points.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/common/files.h"

#include <fcntl.h>
#include <unistd.h>

namespace vaxo::engine {

namespace {

// A line longer than this holds no point; it is skipped without being kept in memory whole.
constexpr std::uint64_t kMaxLine = CsvPointReader::kMaxLineBytes;

// What a chunk reads first past its end for the rest of its last line.
constexpr std::uint64_t kReadOnBytes = 4096;

// Lines looked at to tell what the columns after x, y and z of a header-less file hold.
constexpr std::size_t kColorSampleLines = 1000;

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

// Whether fields 4 to 6 of header-less lines are colours: whole numbers in a colour's range in
// every line of the sample, not all of them 0 or 1. Anything else (normals, intensities with
// fractions, negative numbers) is left unread.
bool looks_like_colors(const std::vector<std::vector<std::string>> &sample) {
    bool above_one = false;
    for (const auto &fields : sample) {
        if (fields.size() < 6) continue;
        for (std::size_t i = 3; i < 6; ++i) {
            double v;
            const std::string &text = fields[i];
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || p != text.data() + text.size()) return false;
            if (!(v >= 0 && v <= 65535) || v != std::floor(v)) return false;
            above_one = above_one || v > 1;
        }
    }
    return above_one;
}

// The powers of ten that are exact doubles.
constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Plain decimals of at most 15 digits ("-123.456"), the most of every point file, read exactly:
// the digits as a whole number and its power of ten are both exact doubles, so their quotient is
// the nearest double to the text, as from_chars would give. Anything else is left to from_chars.
bool read_plain_decimal(const char *b, const char *e, double &value) {
    const bool negative = b < e && *b == '-';
    if (negative) ++b;
    std::uint64_t digits = 0;
    int count = 0, fraction = -1;
    const char *const start = b;
    for (; b < e; ++b) {
        if (*b >= '0' && *b <= '9') {
            digits = digits * 10 + static_cast<unsigned>(*b - '0');
            if (++count > 15) return false;
            if (fraction >= 0) ++fraction;
        } else if (*b == '.' && fraction < 0 && b > start && b + 1 < e) {
            fraction = 0;
        } else {
            return false;
        }
    }
    if (count == 0) return false;
    const double v = static_cast<double>(digits) / kPowers[fraction > 0 ? fraction : 0];
    value = negative ? -v : v;
    return true;
}

int find_column(const std::vector<std::string> &names, std::initializer_list<const char *> candidates) {
    for (const char *candidate : candidates)
        for (std::size_t i = 0; i < names.size(); ++i)
            if (lower_ascii(names[i]) == candidate) return static_cast<int>(i);
    return -1;
}

}  // namespace

Result<std::unique_ptr<CsvPointReader>> CsvPointReader::open(const std::string &path, std::uint64_t chunk_bytes) {
    std::unique_ptr<CsvPointReader> reader(new CsvPointReader());
    reader->m_chunk_bytes = std::max<std::uint64_t>(chunk_bytes, 1);
    reader->m_size = TRY(file_bytes(path));
    reader->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader->m_fd < 0) return make_error("cannot read " + std::filesystem::path(path).filename().string() + ": " + os_error(errno));
    std::FILE *file = ::fdopen(::dup(reader->m_fd), "rb");
    if (!file) return make_error("cannot read " + std::filesystem::path(path).filename().string() + ": " + os_error(errno));
    struct FileCloser {
        std::FILE *f;
        ~FileCloser() { std::fclose(f); }
    } closer{file};

    // The first non-empty line tells the separator and whether there is a header.
    std::string first;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            if (first.find_first_not_of(" \t\r") != std::string::npos) break;
            first.clear();
            continue;
        }
        first.push_back(static_cast<char>(c));
        if (first.size() > 65536) return make_error("csv line too long in " + std::filesystem::path(path).filename().string());
    }
    if (first.find_first_not_of(" \t\r") == std::string::npos) return make_error("csv input is empty: " + std::filesystem::path(path).filename().string());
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
            return make_error("csv header names no x, y and z columns: " + std::filesystem::path(path).filename().string());
        reader->m_color[0] = find_column(fields, {"r", "red"});
        reader->m_color[1] = find_column(fields, {"g", "green"});
        reader->m_color[2] = find_column(fields, {"b", "blue"});
        if (reader->m_color[0] < 0 || reader->m_color[1] < 0 || reader->m_color[2] < 0)
            reader->m_color[0] = reader->m_color[1] = reader->m_color[2] = -1;
        reader->m_data_start = static_cast<std::uint64_t>(std::ftell(file));
    } else {
        if (fields.size() < 3) return make_error("csv lines need at least x, y and z: " + std::filesystem::path(path).filename().string());
        std::vector<std::vector<std::string>> sample{fields};
        std::string line;
        while (sample.size() < kColorSampleLines && (c = std::fgetc(file)) != EOF) {
            if (c != '\n') {
                if (line.size() < 4096) line.push_back(static_cast<char>(c));
                continue;
            }
            if (line.find_first_not_of(" \t\r") != std::string::npos) sample.push_back(split(line, reader->m_separator));
            line.clear();
        }
        if (!line.empty()) sample.push_back(split(line, reader->m_separator));
        if (fields.size() >= 6 && looks_like_colors(sample)) {
            reader->m_color[0] = 3;
            reader->m_color[1] = 4;
            reader->m_color[2] = 5;
        }
    }
    int needed = 0;
    for (int i : reader->m_xyz) needed = std::max(needed, i + 1);
    for (int i : reader->m_color) needed = std::max(needed, i + 1);
    reader->m_needed_columns = needed;
    reader->m_slots.assign(static_cast<std::size_t>(needed), -1);
    for (int i = 0; i < 3; ++i) {
        reader->m_slots[static_cast<std::size_t>(reader->m_xyz[i])] = static_cast<std::int8_t>(i);
        if (reader->m_color[i] >= 0) reader->m_slots[static_cast<std::size_t>(reader->m_color[i])] = static_cast<std::int8_t>(3 + i);
    }
    return reader;
}

CsvPointReader::~CsvPointReader() {
    if (m_fd >= 0) ::close(m_fd);
}

std::size_t CsvPointReader::chunk_count() const {
    const std::uint64_t data = m_size > m_data_start ? m_size - m_data_start : 0;
    return static_cast<std::size_t>((data + m_chunk_bytes - 1) / m_chunk_bytes);
}

namespace {

// A colour channel: the value rounded to a whole number within 16 bits.
std::uint16_t channel(double v) {
    if (v >= 0 && v <= 65535 && v == static_cast<double>(static_cast<std::uint32_t>(v))) return static_cast<std::uint16_t>(v);
    return static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

// The point of a line's values, in column slots 0..2 xyz and 3..5 rgb.
void set_point(const double *values, Point &point) {
    point.x = values[0];
    point.y = values[1];
    point.z = values[2];
    point.r = channel(values[3]);
    point.g = channel(values[4]);
    point.b = channel(values[5]);
    point.unused = 0;
}

}  // namespace

namespace {

constexpr std::uint64_t kWholePowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

std::uint64_t load_eight(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// How many of the eight bytes from p are digits before the first one that is not (8: all).
int digit_run(const char *p) {
    const std::uint64_t x = load_eight(p) ^ 0x3030303030303030ull;  // digits become 0..9
    // A byte's top bit is set where it is not below 10.
    const std::uint64_t not_digit = (((x & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    return not_digit ? std::countr_zero(not_digit) / 8 : 8;
}

// The number the `n` digits from p spell (1 <= n <= 8).
std::uint64_t eight_digits(const char *p, int n) {
    std::uint64_t v = load_eight(p) << (8 * (8 - n));  // the bytes after them out, zeros before
    v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

}  // namespace

// Most lines hold plain decimals between single separators, with nothing to trim: they are read
// here in one pass, the same values as parse_line gives (see read_plain_decimal). Anything else
// answers false and is left to parse_line.
bool CsvPointReader::parse_plain_line(const char *p, const char *end, const char *readable_end, Point &point) const {
    double values[6] = {0, 0, 0, 0, 0, 0};
    const char sep = m_separator;
    for (int column = 0; column < m_needed_columns; ++column) {
        if (column > 0) {
            if (p >= end || *p != sep) return false;
            ++p;
        }
        const int slot = m_slots[static_cast<std::size_t>(column)];
        if (slot < 0) {
            const void *next = std::memchr(p, sep, static_cast<std::size_t>(end - p));
            p = next ? static_cast<const char *>(next) : end;
            continue;
        }
        const bool negative = p < end && *p == '-';
        const char *q = p + (negative ? 1 : 0);
        const char *const start = q;
        std::uint64_t digits = 0;
        int count = 0, fraction = -1;
        if (readable_end - q >= 16) {
            // Eight bytes at a time: the digits before the point, then those after it, each
            // fewer than eight; longer runs take the loop below.
            const int whole = digit_run(q);
            if (whole == 0) return false;
            if (whole < 8) {
                int part = 0;
                std::uint64_t value = eight_digits(q, whole);
                if (q[whole] == '.') {
                    part = digit_run(q + whole + 1);
                    if (part == 0) return false;  // as the loop below: "1." is not plain
                    if (part < 8) value = value * kWholePowers[part] + eight_digits(q + whole + 1, part);
                }
                const char *const after = q + whole + (part > 0 ? part + 1 : 0);
                if (part < 8 && after <= end && (after == end || *after == sep)) {
                    const double v = static_cast<double>(value) / kPowers[part];
                    values[slot] = negative ? -v : v;
                    p = after;
                    continue;
                }
                if (part < 8) return false;
            }
        }
        for (; q < end; ++q) {
            const unsigned d = static_cast<unsigned>(*q) - '0';
            if (d <= 9) {
                digits = digits * 10 + d;
                if (++count > 15) return false;
                if (fraction >= 0) ++fraction;
            } else if (*q == '.' && fraction < 0 && q > start && q + 1 < end && q[1] >= '0' && q[1] <= '9') {
                fraction = 0;
            } else if (*q == sep) {
                break;
            } else {
                return false;
            }
        }
        if (count == 0) return false;
        const double v = static_cast<double>(digits) / kPowers[fraction > 0 ? fraction : 0];
        values[slot] = negative ? -v : v;
        p = q;
    }
    set_point(values, point);
    return true;
}

bool CsvPointReader::parse_line(const char *p, const char *end, Point &point) const {
    double values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int column = 0;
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
        const int slot = m_slots[static_cast<std::size_t>(column)];  // 0..2 xyz, 3..5 rgb
        if (slot >= 0) {
            const char *b = p;
            const char *e = field_end;
            while (b < e && (*b == ' ' || *b == '"')) ++b;
            while (e > b && (e[-1] == ' ' || e[-1] == '"' || e[-1] == '\r')) --e;
            if (b < e && *b == '+') ++b;
            if (!read_plain_decimal(b, e, values[slot])) {
                auto [q, ec] = std::from_chars(b, e, values[slot]);
                if (ec != std::errc() || q != e || !std::isfinite(values[slot])) return false;
            }
        }
        ++column;
        p = field_end + 1;
    }
    if (column < m_needed_columns) return false;
    set_point(values, point);
    return true;
}

Status CsvPointReader::read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &skipped) const {
    out.clear();
    const std::uint64_t begin = m_data_start + chunk * m_chunk_bytes;
    if (begin >= m_size) return {};
    const std::uint64_t end = std::min(begin + m_chunk_bytes, m_size);
    // One byte before the chunk tells whether a line starts at its first byte.
    const std::uint64_t from = chunk == 0 ? begin : begin - 1;
    thread_local std::vector<char> text;
    text.resize(static_cast<std::size_t>(end - from));
    if (!read_fully_at(m_fd, text.data(), text.size(), from)) return make_error("read error in csv input: " + os_error(errno));
    std::size_t p = static_cast<std::size_t>(begin - from);
    const std::size_t chunk_end = text.size();
    if (chunk > 0 && text[0] != '\n') {
        // The line under way belongs to the chunk it started in.
        const void *newline = std::memchr(text.data() + p, '\n', chunk_end - p);
        if (!newline) return {};
        p = static_cast<std::size_t>(static_cast<const char *>(newline) - text.data()) + 1;
    }
    out.reserve((chunk_end - p) / 24 + 1);
    std::uint64_t read_to = end;  // file offset just past `text`
    const bool plain = m_separator != ' ';
    while (p < chunk_end) {
        const void *found = std::memchr(text.data() + p, '\n', text.size() - p);
        if (!found && read_to < m_size) {
            // The chunk's last line runs on past its end: read on, as far as a line worth reading,
            // in growing steps, as most lines end a few bytes on.
            const std::uint64_t limit = std::min(from + p + kMaxLine + 1, m_size);
            for (std::uint64_t step = kReadOnBytes; !found && read_to < limit; step *= 2) {
                const std::uint64_t to = std::min(read_to + step, limit);
                const std::size_t had = text.size();
                text.resize(static_cast<std::size_t>(to - from));
                if (!read_fully_at(m_fd, text.data() + had, static_cast<std::size_t>(to - read_to), read_to))
                    return make_error("read error in csv input: " + os_error(errno));
                read_to = to;
                found = std::memchr(text.data() + had, '\n', text.size() - had);
            }
            if (!found && read_to < m_size) {
                ++skipped;  // longer than any point needs
                break;
            }
        }
        const std::size_t newline = found ? static_cast<std::size_t>(static_cast<const char *>(found) - text.data()) : text.size();
        const std::size_t next = found ? newline + 1 : newline;
        if (newline - p > kMaxLine) {
            ++skipped;
            p = next;
            continue;
        }
        const char *line = text.data() + p;
        const char *line_end = text.data() + newline;
        if (line_end > line && line_end[-1] == '\r') --line_end;
        bool blank = true;
        for (const char *q = line; q < line_end; ++q)
            if (*q != ' ' && *q != '\t') {
                blank = false;
                break;
            }
        if (!blank) {
            Point point{};
            if ((plain && parse_plain_line(line, line_end, text.data() + text.size(), point)) || parse_line(line, line_end, point))
                out.push_back(point);
            else ++skipped;
        }
        p = next;
    }
    return {};
}

}  // namespace vaxo::engine
