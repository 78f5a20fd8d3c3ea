/*
 * Reads uncompressed LAS 1.0 to 1.4 files. read_las_header checks the fixed header, works out how
 * many point records the file really holds and reads the coordinate system from the
 * LASF_Projection records; LasPointReader then splits the points into chunks of about 4 MiB of
 * records and decodes a chunk on request into Points with scaled coordinates and, for formats that
 * carry them, 16-bit colours. read_chunk keeps no state on the reader and uses a per-thread
 * buffer, so chunks can be asked for in any order.
 */
#include "engine/pointcloud/las_points.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/files.h"

#include <fcntl.h>
#include <unistd.h>

namespace vaxo::engine {

namespace {

constexpr std::uint64_t kChunkBytes = 4 << 20;

template <typename T>
T read_at(const unsigned char *data, std::size_t at) {
    // Copying avoids unaligned reads from the byte buffer; the value is taken in the host's byte
    // order.
    T v;
    std::memcpy(&v, data + at, sizeof(T));
    return v;
}

// Smallest record of each point format, and where its RGB sits (-1: none).
constexpr int kMinRecord[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr int kColorOffset[11] = {-1, -1, 20, 28, -1, 28, -1, 30, 30, -1, 30};

// Coordinate system records larger than this are not coordinate systems.
constexpr std::uint64_t kMaxCrsRecord = 1 << 20;

// The coordinate system the LASF_Projection records hold: OGC WKT (2112) or GeoKeys (34735 with
// 34736 and 34737), in variable length records after the header or, from LAS 1.4 on, extended
// ones after the points. WKT wins where a file holds both, as LAS 1.4 asks.
Status read_projection(int fd, std::uint64_t size, const unsigned char *h, const LasHeader &header, SourceCrs &crs) {
    // data_at is where the record's payload starts, length its size in bytes, id the record id.
    struct Record {
        std::uint64_t data_at, length;
        std::uint16_t id;
    };
    std::vector<Record> records;
    // Walks a run of records: each has a head of 54 bytes (regular) or 60 (extended), a 16-byte
    // user id at byte 2 that need not end in a zero (hence strnlen), the record id at 18 and the
    // payload length at 20, 16 bits wide in regular records and 64 in extended ones.
    const auto scan = [&](std::uint64_t at, std::uint32_t count, std::uint64_t head, bool extended) {
        unsigned char r[60];
        // The walk stops after count records, at a head that would pass the end of the file, or at
        // a failed read; a record whose payload runs past the end is not kept.
        for (std::uint32_t i = 0; i < count && at + head <= size; ++i) {
            if (!read_fully_at(fd, r, head, at)) return;
            const std::uint64_t length = extended ? read_at<std::uint64_t>(r, 20) : read_at<std::uint16_t>(r, 20);
            const std::string user(reinterpret_cast<const char *>(r + 2), strnlen(reinterpret_cast<const char *>(r + 2), 16));
            if (user == "LASF_Projection" && length <= kMaxCrsRecord && at + head + length <= size)
                records.push_back({at + head, length, read_at<std::uint16_t>(r, 18)});
            at += head + length;
        }
    };
    // Regular records start right after the header, their count at byte 100; extended ones are
    // walked only in 1.4 headers long enough to hold their start (235) and count (243).
    scan(header.header_size, read_at<std::uint32_t>(h, 100), 54, false);
    if (header.version_minor >= 4 && header.header_size >= 375)
        scan(read_at<std::uint64_t>(h, 235), read_at<std::uint32_t>(h, 243), 60, true);

    const auto bytes = [&](const Record &r) -> Result<std::string> {
        std::string data(static_cast<std::size_t>(r.length), '\0');
        if (!read_fully_at(fd, data.data(), data.size(), r.data_at)) return make_error("LAS coordinate system record is unreadable");
        return data;
    };
    // When several WKT records hold text, the last one wins; text ends at the first zero byte, and
    // blank text leaves the GeoKeys to decide.
    for (const Record &r : records) {
        if (r.id != 2112) continue;
        std::string wkt = TRY(bytes(r));
        wkt.resize(strnlen(wkt.data(), wkt.size()));
        if (wkt.find_first_not_of(" \t\r\n") != std::string::npos) crs.wkt = std::move(wkt);
    }
    if (!crs.wkt.empty()) return {};
    // Trailing bytes that do not fill a whole value are dropped, and a later record of the same id
    // replaces an earlier one.
    for (const Record &r : records) {
        const std::string data = TRY(bytes(r));
        if (r.id == 34735) {
            crs.geo_keys.resize(data.size() / 2);
            std::memcpy(crs.geo_keys.data(), data.data(), crs.geo_keys.size() * 2);
        } else if (r.id == 34736) {
            crs.geo_doubles.resize(data.size() / 8);
            std::memcpy(crs.geo_doubles.data(), data.data(), crs.geo_doubles.size() * 8);
        } else if (r.id == 34737) {
            crs.geo_ascii = data;
        }
    }
    // A directory without a single key names nothing.
    if (crs.geo_keys.size() < 8) crs.geo_keys.clear();
    return {};
}

}  // namespace

// Reads at most the first 375 bytes; a file of at least 227 is accepted, and later fields are used
// only when got and header_size both cover them.
Result<LasHeader> read_las_header(const std::string &path) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) return make_error("cannot read " + std::filesystem::path(path).filename().string() + ": " + os_error(errno));
    unsigned char h[375] = {};
    const std::size_t got = std::fread(h, 1, sizeof h, file);
    std::fclose(file);
    if (got < 227 || std::memcmp(h, "LASF", 4) != 0) return make_error("not a LAS file: " + std::filesystem::path(path).filename().string());

    LasHeader header;
    header.version_major = h[24];
    header.version_minor = h[25];
    if (header.version_major != 1 || header.version_minor > 4)
        return make_error("unsupported LAS version " + std::to_string(header.version_major) + "." +
                          std::to_string(header.version_minor) + ": " + std::filesystem::path(path).filename().string());
    header.header_size = read_at<std::uint16_t>(h, 94);
    header.point_offset = read_at<std::uint32_t>(h, 96);
    const int format_byte = h[104];
    // Either of the two top bits of the format byte marks compressed records.
    if (format_byte & 0xC0) return make_error("compressed (LAZ) point records are not supported: " + std::filesystem::path(path).filename().string());
    header.point_format = format_byte;
    if (header.point_format > 10)
        return make_error("unsupported LAS point format " + std::to_string(header.point_format) + ": " + std::filesystem::path(path).filename().string());
    header.record_length = read_at<std::uint16_t>(h, 105);
    if (header.record_length < static_cast<std::uint32_t>(kMinRecord[header.point_format]))
        return make_error("LAS point records are shorter than their format needs: " + std::filesystem::path(path).filename().string());
    header.point_count = read_at<std::uint32_t>(h, 107);
    // From LAS 1.4 the 64-bit count replaces the 32-bit one unless it is zero.
    if (header.version_minor >= 4 && header.header_size >= 255 && got >= 255) {
        const auto count64 = read_at<std::uint64_t>(h, 247);
        if (count64 != 0) header.point_count = count64;
    }
    for (int i = 0; i < 3; ++i) {
        header.scale[i] = read_at<double>(h, 131 + 8 * i);
        header.offset[i] = read_at<double>(h, 155 + 8 * i);
        // Maximum and minimum alternate per axis, 16 bytes per pair, so each minimum sits 8 bytes
        // after its maximum.
        header.max[i] = read_at<double>(h, 179 + 16 * i);
        header.min[i] = read_at<double>(h, 187 + 16 * i);
    }
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(header.scale[i]) || !std::isfinite(header.offset[i]))
            return make_error("LAS header holds a scale or offset that is not a finite number: " + std::filesystem::path(path).filename().string());
    for (int i = 0; i < 3; ++i)
        if (header.scale[i] == 0)
            return make_error(std::string("LAS header holds a ") + "xyz"[i] + " scale of 0, which puts every point on one spot: " +
                              std::filesystem::path(path).filename().string());
    header.color_offset = kColorOffset[header.point_format];

    const std::uint64_t size = TRY(file_bytes(path));
    if (header.header_size < 227) return make_error("LAS header is shorter than any LAS version allows: " + std::filesystem::path(path).filename().string());
    if (header.point_offset < header.header_size || header.point_offset > size)
        return make_error("LAS header points outside the file: " + std::filesystem::path(path).filename().string());
    // The records end where waveform data (LAS 1.3) or extended records (LAS 1.4) begin, if they follow.
    std::uint64_t records_end = size;
    // Keeps the earliest of the given starts that lies after the points begin; starts at or before
    // point_offset, or past the file, are ignored.
    const auto ends_at = [&](std::uint64_t at) {
        if (at > header.point_offset && at < records_end) records_end = at;
    };
    if (header.version_minor >= 3 && header.header_size >= 235 && got >= 235) ends_at(read_at<std::uint64_t>(h, 227));
    if (header.version_minor >= 4 && header.header_size >= 247 && got >= 247 && read_at<std::uint32_t>(h, 243) > 0)
        ends_at(read_at<std::uint64_t>(h, 235));
    // The truncation check uses the whole file after the points' start: with point_offset 1000,
    // record_length 34 and 3400 bytes after it, 100 records fit, so a header count of 101 is an
    // error.
    const std::uint64_t available = (size - header.point_offset) / header.record_length;
    if (available < header.point_count)
        return make_error("LAS file is truncated: header says " + std::to_string(header.point_count) +
                          " points, the file holds " + std::to_string(available) + ": " + std::filesystem::path(path).filename().string());
    // Records past the stated count that end before records_end are counted: records_end 4570 with
    // the same start and length holds 105 records, so a count of 100 gives 5 extra records.
    const std::uint64_t held = (records_end - header.point_offset) / header.record_length;
    if (held > header.point_count) header.extra_records = held - header.point_count;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error("cannot read " + std::filesystem::path(path).filename().string() + ": " + os_error(errno));
    // The projection is read through its own descriptor, closed before any error is returned.
    const Status projection = read_projection(fd, size, h, header, header.crs);
    ::close(fd);
    if (!projection) return make_error(projection.error() + ": " + std::filesystem::path(path).filename().string());
    return header;
}

bool LasHeader::far_outside(const Point &p) const {
    // A header box of all zeros, or with a minimum above its maximum, gives no bounds, so no point
    // counts as far outside.
    if (min[0] == 0 && min[1] == 0 && min[2] == 0 && max[0] == 0 && max[1] == 0 && max[2] == 0) return false;
    if (min[0] > max[0] || min[1] > max[1] || min[2] > max[2]) return false;
    // The margin is the largest extent, at least 1: with min 0,0,0 and max 10,20,5 it is 20, so x
    // = 35 lies outside (35 > 30) and x = 25 does not.
    const double margin = std::max({max[0] - min[0], max[1] - min[1], max[2] - min[2], 1.0});
    const double v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i)
        if (v[i] < min[i] - margin || v[i] > max[i] + margin) return true;
    return false;
}

Result<std::unique_ptr<LasPointReader>> LasPointReader::open(const std::string &path, std::uint64_t chunk_points) {
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<LasPointReader> reader(new LasPointReader());
    reader->m_header = TRY(read_las_header(path));
    reader->m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader->m_fd < 0) return make_error("cannot read " + std::filesystem::path(path).filename().string() + ": " + os_error(errno));
    // Records of up to 64 KiB each: a chunk holds about kChunkBytes of them.
    reader->m_chunk_points = std::clamp<std::uint64_t>(kChunkBytes / reader->m_header.record_length, 1, chunk_points);
    return reader;
}

LasPointReader::~LasPointReader() {
    if (m_fd >= 0) ::close(m_fd);
}

std::size_t LasPointReader::chunk_count() const {
    // Rounds up, so a final shorter chunk is counted.
    return static_cast<std::size_t>((m_header.point_count + m_chunk_points - 1) / m_chunk_points);
}

// Every record yields a point, so the skipped count is left as it is.
Status LasPointReader::read_chunk(std::size_t chunk, std::vector<Point> &out, std::uint64_t &) const {
    // With 250000 points and 123361 per chunk there are 3 chunks, the last holding 250000 - 246722
    // = 3278 points; a chunk past the end yields an empty batch.
    const std::uint64_t first = chunk * m_chunk_points;
    if (first >= m_header.point_count) {
        out.clear();
        return {};
    }
    const std::size_t n = static_cast<std::size_t>(std::min(m_chunk_points, m_header.point_count - first));
    const std::size_t len = m_header.record_length;
    // One buffer per thread, grown as needed and reused, so concurrent calls on the same const
    // reader do not share it.
    thread_local std::vector<unsigned char> records;
    records.resize(n * len);
    if (!read_fully_at(m_fd, records.data(), records.size(), m_header.point_offset + first * len))
        return make_error("LAS file ended early");
    // Every field of every point is set below: a batch of the same size is reused as it is rather
    // than cleared and filled with zeros first.
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char *rec = records.data() + i * len;
        Point &p = out[i];
        // Raw integers are scaled and offset per axis: raw 123456 with scale 0.01 and offset
        // 500000 gives 501234.56.
        p.x = read_at<std::int32_t>(rec, 0) * m_header.scale[0] + m_header.offset[0];
        p.y = read_at<std::int32_t>(rec, 4) * m_header.scale[1] + m_header.offset[1];
        p.z = read_at<std::int32_t>(rec, 8) * m_header.scale[2] + m_header.offset[2];
        if (m_header.color_offset >= 0) {
            p.r = read_at<std::uint16_t>(rec, m_header.color_offset);
            p.g = read_at<std::uint16_t>(rec, m_header.color_offset + 2);
            p.b = read_at<std::uint16_t>(rec, m_header.color_offset + 4);
        } else {
            p.r = p.g = p.b = 0;
        }
        p.unused = 0;
    }
    return {};
}

}  // namespace vaxo::engine
