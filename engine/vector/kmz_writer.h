#pragma once
// A KMZ is a zip archive whose first entry, doc.kml, is the KML document. The KML is written as a
// plain file by a streaming writer first and then packed here, read in blocks, so neither step
// holds the document in memory.

#include <filesystem>

#include "core/result.h"

namespace vaxo::engine {

Status pack_kmz(const std::filesystem::path &kml, const std::filesystem::path &kmz);

}  // namespace vaxo::engine
