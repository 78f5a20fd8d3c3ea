#pragma once
// A shapefile is several files that have to agree: the shapes (.shp, indexed by .shx) and their
// attribute records (.dbf). GDAL reads as many features as the .dbf header counts records, and
// stops with a bare "fread failed" where the .dbf ends early, so the parts are compared first.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

// The file beside `path` with the same stem and extension `ext` in either letter case, if any.
std::optional<std::filesystem::path> companion_file(const std::filesystem::path &path, const std::string &ext);

struct DbfHeader {
    std::uint64_t records = 0, header_bytes = 0, record_bytes = 0;
    unsigned code_page = 0;  // the language driver byte; 0 when none is named
};

// The first 32 bytes of a DBF file, read from the stream's current place; none when it is shorter.
std::optional<DbfHeader> read_dbf_header(std::FILE *in);

// An error when features would be lost (the .dbf counts fewer records than there are shapes, or
// holds fewer than it counts); a warning when records without a shape are left out.
Result<std::optional<std::string>> check_shapefile_parts(const std::filesystem::path &shp);

}  // namespace vaxo::engine
