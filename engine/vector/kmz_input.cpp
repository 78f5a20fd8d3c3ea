#include "engine/vector/kmz_input.h"

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <vector>

#include "core/utf8.h"

namespace vaxo::engine {

namespace {

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

// The bytes the entry inflates to, counted as far as `limit` and one beyond: an archive's directory
// may declare any size, and the reader inflates on to the end of the stream whatever it says.
std::uint64_t inflated_bytes(const std::string &entry, std::uint64_t limit) {
    VSILFILE *file = VSIFOpenL(entry.c_str(), "rb");
    if (!file) return 0;
    std::vector<char> block(1 << 20);
    std::uint64_t total = 0;
    while (total <= limit) {
        const std::size_t n = VSIFReadL(block.data(), 1, block.size(), file);
        total += n;
        if (n < block.size()) break;
    }
    VSIFCloseL(file);
    return total;
}

}  // namespace

Result<std::string> kmz_main_document(const std::string &kmz) {
    const std::string archive = "/vsizip/" + kmz;
    char **entries = VSIReadDirRecursive(archive.c_str());
    std::string main;
    std::vector<std::string> kml;
    std::uint64_t declared = 0;
    for (char **entry = entries; entry && *entry; ++entry) {
        const std::string name = *entry;
        if (name.size() < 4 || !ascii_iequals(std::string_view(name).substr(name.size() - 4), ".kml")) continue;
        kml.push_back(archive + "/" + name);
        VSIStatBufL stat;
        if (VSIStatL(kml.back().c_str(), &stat) == 0 && stat.st_size > 0) declared += static_cast<std::uint64_t>(stat.st_size);
        if (main.empty() || ascii_iequals(name, "doc.kml")) main = name;
    }
    CSLDestroy(entries);
    // What the directory declares refuses an honest archive without inflating it.
    if (declared > kMaxKmzKmlBytes)
        return make_error("kmz input is too large to read in memory: its KML expands to " + megabytes(declared) +
                          ", more than " + megabytes(kMaxKmzKmlBytes));
    std::uint64_t inflated = 0;
    for (const std::string &entry : kml) {
        inflated += inflated_bytes(entry, kMaxKmzKmlBytes - inflated);
        if (inflated > kMaxKmzKmlBytes)
            return make_error("kmz input is too large to read in memory: its KML expands to more than " +
                              megabytes(kMaxKmzKmlBytes) + " (more than its directory declares)");
    }
    return main.empty() ? std::string() : archive + "/" + main;
}

}  // namespace vaxo::engine
