#pragma once
// Every output this engine writes declares UTF-8 (GeoJSON, KML, the shapefile's .cpg), so the
// input's text has to reach it as UTF-8. GDAL recodes a shapefile from the code page its .cpg, its
// DBF header or SHAPE_ENCODING names, and passes every other input's bytes through as they are.
// Text is therefore checked before the translation: a GeoJSON or csv file that is not UTF-8, or a
// shapefile that names no code page and is not UTF-8, is read as Latin-1 with a warning; a
// shapefile that claims UTF-8 and is not fails, naming the field.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace vaxo::engine {

struct InputText {
    std::string path;               // the file to open: the input itself, or a UTF-8 copy of it
    bool latin1_shapefile = false;  // open the shapefile with ENCODING=ISO-8859-1
    std::optional<std::string> warning;
};

// `scratch` is a folder for a UTF-8 copy, removed with the run's staging.
Result<InputText> prepare_input_text(const std::string &path, const std::string &format,
                                     const std::filesystem::path &scratch);

}  // namespace vaxo::engine
