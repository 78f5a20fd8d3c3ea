#pragma once
// Format names as the page's format table spells them: lower case, no leading dot,
// with the aliases json -> geojson and gdb -> filegdb.

#include <filesystem>
#include <string>
#include <string_view>

namespace vaxo::engine {

std::string canonical_format(std::string_view name);

// The format a path looks like, from its extension (a .gdb directory is filegdb); empty when unknown.
std::string format_from_path(const std::filesystem::path &path);

// Formats whose output is one file (all others are directories).
bool is_single_file_format(std::string_view canonical);

}  // namespace vaxo::engine
