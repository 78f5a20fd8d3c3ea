#include "engine/pointcloud/pnts_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/common/files.h"
#include "engine/pointcloud/draco_points.h"
#include "engine/pointcloud/spill_file.h"

namespace vaxo::engine {

namespace {

struct Layout {
    std::string header_and_json;  // 28-byte header + padded feature table JSON
    std::uint64_t positions_bytes = 0, colors_bytes = 0, padding = 0;
    double center[3] = {0, 0, 0};
};

void put_u32(std::string &out, std::size_t at, std::uint64_t v) {
    const auto value = static_cast<std::uint32_t>(v);
    std::memcpy(out.data() + at, &value, 4);
}

void centre(Layout &l, const Bounds3 &bounds) {
    for (int i = 0; i < 3; ++i) l.center[i] = bounds.empty() ? 0.0 : (bounds.min[i] + bounds.max[i]) / 2.0;
}

// The tile's centre as the tileset places it: less the origin the tileset keeps elsewhere.
nlohmann::ordered_json rtc_center(const Layout &l, const Vec3 &origin) {
    return {l.center[0] - origin[0], l.center[1] - origin[1], l.center[2] - origin[2]};
}

// The header and feature table JSON for a binary body of `binary` bytes.
Result<Layout> layout(Layout l, const nlohmann::ordered_json &table, std::uint64_t binary) {
    std::string json = table.dump();
    while ((28 + json.size()) % 8 != 0) json.push_back(' ');
    l.padding = (8 - binary % 8) % 8;
    const std::uint64_t total = 28 + json.size() + binary + l.padding;
    if (total > 0xFFFFFFFFull) return make_error("tile content exceeds 4 GiB; lower max_points_per_tile");
    l.header_and_json.assign(28, '\0');
    std::memcpy(l.header_and_json.data(), "pnts", 4);
    put_u32(l.header_and_json, 4, 1);
    put_u32(l.header_and_json, 8, total);
    put_u32(l.header_and_json, 12, json.size());
    put_u32(l.header_and_json, 16, binary + l.padding);
    put_u32(l.header_and_json, 20, 0);
    put_u32(l.header_and_json, 24, 0);
    l.header_and_json += json;
    return l;
}

Result<Layout> layout(std::uint64_t count, const Bounds3 &bounds, PntsColor color, const Vec3 &origin) {
    Layout l;
    centre(l, bounds);
    l.positions_bytes = count * 12;
    l.colors_bytes = color.present ? count * 3 : 0;
    nlohmann::ordered_json table;
    table["POINTS_LENGTH"] = count;
    table["RTC_CENTER"] = rtc_center(l, origin);
    table["POSITION"] = {{"byteOffset", 0}};
    if (color.present) table["RGB"] = {{"byteOffset", l.positions_bytes}};
    return layout(l, table, l.positions_bytes + l.colors_bytes);
}

// A batch's positions relative to the centre, as floats, after what `out` holds.
void append_positions(std::vector<char> &out, std::span<const Point> batch, const double center[3]) {
    const std::size_t at = out.size();
    out.resize(at + batch.size() * 12);
    char *to = out.data() + at;
    for (const Point &p : batch) {
        const float v[3] = {static_cast<float>(p.x - center[0]), static_cast<float>(p.y - center[1]), static_cast<float>(p.z - center[2])};
        std::memcpy(to, v, 12);
        to += 12;
    }
}

// A batch's colours as bytes, after what `out` holds.
void append_colours(std::vector<char> &out, std::span<const Point> batch, PntsColor color) {
    const std::size_t at = out.size();
    out.resize(at + batch.size() * 3);
    char *to = out.data() + at;
    for (const Point &p : batch) {
        *to++ = static_cast<char>(static_cast<std::uint8_t>(std::min<unsigned>(p.r >> color.shift, 255)));
        *to++ = static_cast<char>(static_cast<std::uint8_t>(std::min<unsigned>(p.g >> color.shift, 255)));
        *to++ = static_cast<char>(static_cast<std::uint8_t>(std::min<unsigned>(p.b >> color.shift, 255)));
    }
}

using Visit = std::function<Status(const std::function<void(std::span<const Point>)> &)>;

// The points gathered whole and written as one Draco stream; false, with nothing written, when the
// stream would not be shorter than the plain positions alone (a tile of a few points). So a reader
// that does not know the extension always finds the body too short for the positions it looks for
// and fails, rather than drawing the stream's bytes as points.
Result<bool> write_draco(const std::filesystem::path &path, std::uint64_t count, const Bounds3 &bounds, PntsColor color,
                         const Vec3 &origin, const Visit &visit) {
    Layout l;
    centre(l, bounds);
    std::vector<char> positions, colours;
    positions.reserve(count * 12);
    TRY(visit([&](std::span<const Point> batch) { append_positions(positions, batch, l.center); }));
    if (color.present) {
        colours.reserve(count * 3);
        TRY(visit([&](std::span<const Point> batch) { append_colours(colours, batch, color); }));
    }
    const DracoPoints draco = TRY(draco_points(
        std::span<const float>(reinterpret_cast<const float *>(positions.data()), positions.size() / 4),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(colours.data()), colours.size())));
    if (draco.stream.empty() || draco.stream.size() >= count * 12) return false;
    nlohmann::ordered_json table;
    table["POINTS_LENGTH"] = count;
    table["RTC_CENTER"] = rtc_center(l, origin);
    // A compressed property keeps its place in the table; its offset is not read.
    table["POSITION"] = {{"byteOffset", 0}};
    nlohmann::ordered_json properties = {{"POSITION", draco.position_id}};
    if (color.present) {
        table["RGB"] = {{"byteOffset", 0}};
        properties["RGB"] = draco.rgb_id;
    }
    table["extensions"]["3DTILES_draco_point_compression"] = {
        {"properties", properties}, {"byteOffset", 0}, {"byteLength", draco.stream.size()}};
    l = TRY(layout(l, table, draco.stream.size()));
    std::string bytes = std::move(l.header_and_json);
    bytes += draco.stream;
    bytes.append(l.padding, '\0');
    TRY(write_text_file(path, bytes));
    return true;
}

// Writes the file given a way to visit the points twice (positions, then colours).
Status write_with(const std::filesystem::path &path, std::uint64_t count, const Bounds3 &bounds, PntsColor color,
                  const Vec3 &origin, bool draco, const Visit &visit) {
    if (draco && TRY(write_draco(path, count, bounds, color, origin, visit))) return {};
    const Layout l = TRY(layout(count, bounds, color, origin));
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return make_error("cannot write " + path.filename().string() + ": " + os_error(errno));
    std::vector<char> chunk;
    bool failed = std::fwrite(l.header_and_json.data(), 1, l.header_and_json.size(), file) != l.header_and_json.size();
    // In pieces: see write_fully.
    constexpr std::size_t kPiece = 256 << 10;
    auto emit = [&] {
        for (std::size_t at = 0; at < chunk.size() && !failed; at += kPiece) {
            const std::size_t n = std::min(kPiece, chunk.size() - at);
            failed = std::fwrite(chunk.data() + at, 1, n, file) != n;
        }
        chunk.clear();
    };
    Status visited = visit([&](std::span<const Point> batch) {
        append_positions(chunk, batch, l.center);
        emit();
    });
    if (visited && color.present) {
        visited = visit([&](std::span<const Point> batch) {
            append_colours(chunk, batch, color);
            emit();
        });
    }
    chunk.assign(l.padding, '\0');
    emit();
    if (std::fclose(file) != 0) failed = true;
    if (!visited) return visited;
    if (failed) return make_error("cannot write " + path.filename().string());
    return {};
}

}  // namespace

Status write_pnts(const std::filesystem::path &path, std::span<const Point> points, const Bounds3 &bounds,
                  PntsColor color, const Vec3 &origin, bool draco) {
    return write_with(path, points.size(), bounds, color, origin, draco, [&](const auto &sink) -> Status {
        sink(points);
        return {};
    });
}

Status write_pnts_from_spill(const std::filesystem::path &path, const std::filesystem::path &spill,
                             std::uint64_t first, std::uint64_t count, const Bounds3 &bounds, PntsColor color,
                             const Vec3 &origin, bool draco) {
    return write_with(path, count, bounds, color, origin, draco, [&](const auto &sink) -> Status {
        return visit_spill_range(spill, first, count, sink);
    });
}

}  // namespace vaxo::engine
