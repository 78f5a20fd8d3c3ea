#pragma once
#include <string>

#include "core/result.h"

namespace vaxo {

// Points an exported glTF at its exported buffer file: every buffer uri whose file name is the
// staged <stem>.bin becomes the exported <stem>.bin. Unchanged documents are not rewritten.
Status rewrite_gltf_buffer_uri(const std::string &exported_gltf, const std::string &staged_gltf);

// The same rewrite applied to the entry `document` of the open directory `dir` (the exported copy
// while it still has a temporary name), with the buffer names taken from `exported_gltf` and
// `staged_gltf`. A rewritten document is on disk before it answers.
Status rewrite_gltf_buffer_uri_at(int dir, const std::string &document, const std::string &exported_gltf,
                                  const std::string &staged_gltf);

}  // namespace vaxo
