/*
 * Reads 3D Tiles output back for tests. read_pnts checks a pnts file's header, lengths and
 * padding, then takes positions (with the RTC centre added) and RGB colours from the feature
 * table. Tables with Draco compression go to decode_draco through read_draco instead.
 * collect_tiles flattens a tileset tree into visits with depth and parent geometric error, and
 * box_contains tests a point against a bounding box.
 */
#include "support/tiles_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/draco_reader.h"
#include "support/run_engine.h"

namespace engine_test {

namespace {

// Reads four bytes in host order with no bounds check; read_pnts confirms the 28-byte header is
// present first.
std::uint32_t u32(const std::string &b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

void visit(const nlohmann::json &tile, int depth, double parent_error, std::vector<TileVisit> &out) {
    // Pre-order: each tile is recorded before its children, and the stored pointers are valid only
    // while the JSON tree lives.
    out.push_back({&tile, depth, parent_error});
    if (tile.contains("children"))
        for (const auto &child : tile["children"]) visit(child, depth + 1, tile.value("geometricError", 0.0), out);
}

// The points of a Draco stream, taken by the ids the extension gives its properties.
void read_draco(const nlohmann::json &table, std::string_view bin, PntsContent &c) {
    c.draco = true;
    const auto &draco = table["extensions"]["3DTILES_draco_point_compression"];
    // Offsets are relative to the feature table's binary body, and their sum is checked against
    // its size before slicing.
    const std::size_t at = draco.value("byteOffset", 0u), length = draco.value("byteLength", 0u);
    if (at + length > bin.size()) {
        c.error = "Draco stream outside the binary body";
        return;
    }
    const DracoGeometry g = decode_draco(bin.substr(at, length));
    const auto &properties = draco.value("properties", nlohmann::json::object());
    std::vector<int> named;
    // The sorted property ids must equal the stream's attribute ids exactly, so an unnamed
    // attribute or a missing one is rejected; so is any face, since a point cloud has none.
    for (const auto &[name, id] : properties.items()) named.push_back(id.get<int>());
    std::sort(named.begin(), named.end());
    if (!g.error.empty() || g.points != c.count || g.faces != 0 || named != g.attribute_ids || !properties.contains("POSITION")) {
        c.error = "Draco stream does not hold the table's points: " + g.error;
        return;
    }
    // Decoded positions are relative to the RTC centre, like uncompressed ones, so the centre is
    // added here.
    for (const auto &p : g.positions) c.positions.push_back({p[0] + c.rtc[0], p[1] + c.rtc[1], p[2] + c.rtc[2]});
    c.has_rgb = properties.contains("RGB");
    if (c.has_rgb && g.colours.size() != g.points) {
        c.error = "Draco stream has no 8-bit colours";
        return;
    }
    c.colors = g.colours;
}

}  // namespace

PntsContent read_pnts(const fs::path &path) {
    PntsContent c;
    const std::string bytes = read_file(path);
    // The header is 28 bytes: magic, version, byteLength, the feature table's JSON and binary
    // lengths, and two batch table lengths, which are not read.
    if (bytes.size() < 28 || bytes.compare(0, 4, "pnts") != 0) {
        c.error = "not a pnts file";
        return c;
    }
    if (u32(bytes, 4) != 1 || u32(bytes, 8) != bytes.size()) {
        c.error = "bad version or byteLength";
        return c;
    }
    const std::size_t json_len = u32(bytes, 12), bin_len = u32(bytes, 16);
    // The JSON's end and the binary body's end must both fall on 8-byte boundaries: a JSON length
    // of 36 ends at 64 and passes, while 40 ends at 68 and fails.
    if ((28 + json_len) % 8 != 0 || (28 + json_len + bin_len) % 8 != 0 || 28 + json_len + bin_len > bytes.size()) {
        c.error = "bad padding or lengths";
        return c;
    }
    const auto table = nlohmann::json::parse(bytes.substr(28, json_len), nullptr, false);
    if (table.is_discarded() || !table.contains("POINTS_LENGTH") || !table.contains("POSITION")) {
        c.error = "bad feature table";
        return c;
    }
    c.count = table["POINTS_LENGTH"];
    if (table.contains("RTC_CENTER"))
        for (int i = 0; i < 3; ++i) c.rtc[i] = table["RTC_CENTER"][i];
    const char *bin = bytes.data() + 28 + json_len;
    if (table.contains("extensions") && table["extensions"].contains("3DTILES_draco_point_compression")) {
        read_draco(table, std::string_view(bin, bin_len), c);
        return c;
    }
    const std::size_t pos_at = table["POSITION"]["byteOffset"];
    // Each position is three 32-bit floats, 12 bytes, so 10 points at offset 0 need 120 bytes of
    // body.
    if (pos_at + c.count * 12 > bin_len) {
        c.error = "positions outside the binary body";
        return c;
    }
    for (std::uint64_t i = 0; i < c.count; ++i) {
        float v[3];
        std::memcpy(v, bin + pos_at + i * 12, 12);
        c.positions.push_back({v[0] + c.rtc[0], v[1] + c.rtc[1], v[2] + c.rtc[2]});
    }
    if (table.contains("RGB")) {
        c.has_rgb = true;
        const std::size_t rgb_at = table["RGB"]["byteOffset"];
        // Colours take three bytes per point, one per channel.
        if (rgb_at + c.count * 3 > bin_len) {
            c.error = "colours outside the binary body";
            return c;
        }
        for (std::uint64_t i = 0; i < c.count; ++i) {
            const auto *p = reinterpret_cast<const std::uint8_t *>(bin + rgb_at + i * 3);
            c.colors.push_back({p[0], p[1], p[2]});
        }
    }
    return c;
}

std::vector<TileVisit> collect_tiles(const nlohmann::json &root) {
    std::vector<TileVisit> out;
    visit(root, 0, 1e300, out);
    return out;
}

bool box_contains(const nlohmann::json &box, const std::array<double, 3> &p, double tolerance) {
    for (int axis = 0; axis < 3; ++axis) {
        const double centre = box[axis];
        // A 3D Tiles box is a centre followed by three half-axis vectors. The half-length of each
        // axis is taken from that vector's own component (at 3, 7 and 11), so the box is read as
        // axis-aligned.
        const double half = std::fabs(box[3 + axis * 3 + axis].get<double>());
        if (std::fabs(p[axis] - centre) > half + tolerance) return false;
    }
    return true;
}

}  // namespace engine_test
