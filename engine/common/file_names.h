#pragma once
// Texts the engine passes on (a library's messages above all) reach the agent in reports, which
// name files but never the places they lie in.

#include <string>
#include <string_view>

namespace vaxo::engine {

// The text with every absolute path in it shown from its file name on: "Unable to open /d/a b/x.shx"
// becomes "Unable to open x.shx". A folder is recognised as one that exists (so a name with blanks
// is cut whole); a path whose folders are gone loses everything up to its last slash. GDAL's
// virtual prefixes (/vsizip/ ...) go with the folders.
std::string file_names_only(std::string_view text);

}  // namespace vaxo::engine
