#pragma once
// GDAL's drivers write through GDAL's own file layer, and many of them ignore a write or a close
// that failed: on a full disk a GeoJSON file is cut mid-feature and the translation still reports
// success. Outputs are therefore written under the prefix answered by watched_path, whose files
// record every failed write, flush, truncation or close, to be asked for once the dataset is
// closed.

#include <filesystem>
#include <optional>
#include <string>

namespace vaxo::engine {

// The path (made absolute) as GDAL is to be given it for writing.
std::string watched_path(const std::filesystem::path &path);

// The text with every watched path in it shown as the real path (for messages).
std::string without_watch_prefix(std::string text);

// The first failure recorded since the last call ("write /x/a.geojson: No space left on device"),
// and clears it.
std::optional<std::string> take_write_failure();

}  // namespace vaxo::engine
