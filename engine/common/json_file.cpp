#include "engine/common/json_file.h"

#include "core/json.h"
#include "core/json_bom.h"
#include "engine/common/files.h"

namespace vaxo::engine {

Result<nlohmann::json> read_json_file(const std::filesystem::path &path) {
    auto text = read_text_file(path);
    if (!text) return text.release_error();
    if (!json_depth_within(*text)) return make_error(path.string() + ": " + json_too_deep_error());
    // The host writes no byte-order mark, and the parser would skip one silently.
    if (without_utf8_bom(*text).size() != text->size()) return make_error(path.string() + ": " + json_bom_error());
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return make_error(path.string() + " is not valid JSON");
    return value;
}

}  // namespace vaxo::engine
