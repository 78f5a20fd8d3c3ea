#include "engine/vector/kmz_input.h"

#include <cpl_string.h>
#include <cpl_vsi.h>

#include "core/utf8.h"

namespace vaxo::engine {

namespace {

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB"; }

}  // namespace

Result<std::string> kmz_main_document(const std::string &kmz) {
    const std::string archive = "/vsizip/" + kmz;
    char **entries = VSIReadDirRecursive(archive.c_str());
    std::string main;
    std::uint64_t kml_bytes = 0;
    for (char **entry = entries; entry && *entry; ++entry) {
        const std::string name = *entry;
        if (name.size() < 4 || !ascii_iequals(std::string_view(name).substr(name.size() - 4), ".kml")) continue;
        VSIStatBufL stat;
        // The sizes are those the archive's directory declares, which its reader never reads past.
        if (VSIStatL((archive + "/" + name).c_str(), &stat) == 0 && stat.st_size > 0)
            kml_bytes += static_cast<std::uint64_t>(stat.st_size);
        if (main.empty() || ascii_iequals(name, "doc.kml")) main = name;
    }
    CSLDestroy(entries);
    if (kml_bytes > kMaxKmzKmlBytes)
        return make_error("kmz input is too large to read in memory: its KML expands to " + megabytes(kml_bytes) +
                          ", more than " + megabytes(kMaxKmzKmlBytes));
    return main.empty() ? std::string() : archive + "/" + main;
}

}  // namespace vaxo::engine
