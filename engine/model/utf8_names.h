#pragma once
// Every text a glTF file carries must be UTF-8. Models from older tools often hold names in a
// single-byte code page (a material called "café" written in Latin-1); such names are read as
// Latin-1 and rewritten as UTF-8 before the model is written, so the output's JSON stays valid.

#include <cstddef>
#include <string>
#include <string_view>

struct aiScene;

namespace vaxo::engine {

// The text itself when it is valid UTF-8, else its bytes read as Latin-1, at most max_bytes long
// (cut at a character boundary).
std::string utf8_from_any(std::string_view bytes, std::size_t max_bytes);

// Rewrites every name and text property of the scene that is not valid UTF-8; answers how many
// were rewritten.
std::size_t make_names_utf8(aiScene &scene);

}  // namespace vaxo::engine
