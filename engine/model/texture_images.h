#pragma once
// The embedded images of a scene as glTF can hold them: PNG or JPEG only, each picture once.

#include <string>
#include <vector>

struct aiScene;

namespace vaxo::engine {

// PNG and JPEG stay as they are; any other picture that can be decoded (TGA, BMP, GIF, PSD, raw
// texels, ...) is re-encoded as PNG, and one that cannot is left out of its materials with a
// warning. Pictures with the same bytes become one, and every material names its picture by index
// ("*N"), so the writer embeds each picture once however many materials use it.
void embed_images_as_png_or_jpeg(aiScene &scene, std::vector<std::string> &warnings);

}  // namespace vaxo::engine
