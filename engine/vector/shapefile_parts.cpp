/*
 * Finds a shapefile's sibling files and compares the records its .dbf counts and holds with the
 * shapes its .shx indexes. The .dbf header is read as little-endian fields from its first 32
 * bytes. The .shx shape count comes from its file size alone: a 100-byte header followed by 8-byte
 * records. check_shapefile_parts turns a shortfall into an error and a surplus into a warning
 * line, and leaves anything it cannot judge to GDAL.
 */
#include "engine/vector/shapefile_parts.h"

#include <cctype>

#include "engine/common/files.h"
#include "engine/common/report.h"

namespace vaxo::engine {

namespace fs = std::filesystem;

namespace {

std::uint32_t little_endian(const unsigned char *p, int bytes) {
    std::uint32_t v = 0;
    // The loop reads from the last byte down, so the first byte ends up lowest: bytes 0x10 0x27
    // give 0x2710, which is 10000.
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

constexpr std::uint64_t kShxHeaderBytes = 100, kShxRecordBytes = 8;

}  // namespace

std::optional<fs::path> companion_file(const fs::path &path, const std::string &ext) {
    std::string upper = ext;
    // Only the given spelling and its all-upper form are tried, so a mixed case such as "Dbf" is
    // not found.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string &e : {ext, upper}) {
        const fs::path candidate = fs::path(path).replace_extension(e);
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<DbfHeader> read_dbf_header(std::FILE *in) {
    unsigned char head[32];
    if (std::fread(head, 1, sizeof head, in) != sizeof head) return std::nullopt;
    DbfHeader header;
    header.records = little_endian(head + 4, 4);
    header.header_bytes = little_endian(head + 8, 2);
    header.record_bytes = little_endian(head + 10, 2);
    // Byte 29 is the language driver byte that declared_encoding turns into an LDID code page.
    header.code_page = head[29];
    return header;
}

Result<std::optional<std::string>> check_shapefile_parts(const fs::path &shp) {
    const auto dbf = companion_file(shp, "dbf");
    const auto shx = companion_file(shp, "shx");
    if (!dbf || !shx) return std::optional<std::string>();  // GDAL says what is missing
    std::optional<DbfHeader> header;
    if (std::FILE *in = std::fopen(dbf->c_str(), "rbe")) {
        header = read_dbf_header(in);
        std::fclose(in);
    }
    if (!header) return make_error("cannot read shp input: " + dbf->filename().string() + " is cut short within its header");
    // A record size of zero would divide by zero below, so no comparison is made.
    if (header->record_bytes == 0) return std::optional<std::string>();
    const std::uint64_t dbf_size = TRY(file_bytes(*dbf)), shx_size = TRY(file_bytes(*shx));
    // A .shx shorter than its header cannot be counted; GDAL is left to report it.
    if (shx_size < kShxHeaderBytes) return std::optional<std::string>();
    const std::uint64_t shapes = (shx_size - kShxHeaderBytes) / kShxRecordBytes;
    // A .dbf of 1000 bytes with a 98-byte header and 30-byte records holds (1000 - 98) / 30 = 30
    // whole records; a partial record at the end is not counted.
    const std::uint64_t held = dbf_size > header->header_bytes ? (dbf_size - header->header_bytes) / header->record_bytes : 0;
    const std::string dbf_name = dbf->filename().string(), shp_name = shp.filename().string();
    if (header->records < shapes)
        return make_error("cannot read shp input: " + dbf_name + " counts " + counted(header->records, "attribute record", "attribute records") +
                          " in its header for the " + counted(shapes, "shape", "shapes") + " of " + shp_name +
                          "; the shapes beyond the count would be lost");
    if (held < shapes)
        return make_error("cannot read shp input: " + dbf_name + " is cut short: it holds " +
                          counted(held, "attribute record", "attribute records") + " for the " +
                          counted(shapes, "shape", "shapes") + " of " + shp_name);
    // Both checks above make records and held at least shapes, so this cannot underflow: 12
    // counted, 15 held and 10 shapes give 2 extra.
    const std::uint64_t extra = std::min(header->records, held) - shapes;
    if (extra == 0) return std::optional<std::string>();
    return std::optional<std::string>(counted(extra, "attribute record", "attribute records") + " of " + dbf_name +
                                      " beyond the " + counted(shapes, "shape", "shapes") + " of " + shp_name +
                                      (extra == 1 ? " has no shape and was" : " have no shape and were") + " not converted");
}

}  // namespace vaxo::engine
