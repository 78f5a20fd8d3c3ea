#pragma once
// A KMZ is read through the main KML document in its archive. GDAL's LIBKML reader loses the
// Document-level <Schema> of a KMZ whose layers are Folders (as this engine writes KMZ) when it
// opens the archive itself, but not when it opens the document inside; and it holds each document
// in memory as a tree many times the size of its text, so the KML an archive expands to is capped.

#include <cstdint>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

// Most bytes of KML a KMZ input may expand to: its tree in memory takes more than ten times that.
constexpr std::uint64_t kMaxKmzKmlBytes = 128ull << 20;

// The GDAL path of the archive's main document (doc.kml at its root, else its first .kml file), or
// empty when it holds none; an error when its KML expands beyond kMaxKmzKmlBytes.
Result<std::string> kmz_main_document(const std::string &kmz);

}  // namespace vaxo::engine
