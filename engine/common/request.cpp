#include "engine/common/request.h"

#include "engine/common/files.h"
#include "engine/formats/format_names.h"

namespace vaxo::engine {

namespace {

Result<std::string> path_member(const nlohmann::json &document, const char *key) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_object()) return make_error(std::string("request has no ") + key + ".path");
    auto path = it->find("path");
    if (path == it->end() || !path->is_string() || path->get<std::string>().empty())
        return make_error(std::string("request has no ") + key + ".path");
    return path->get<std::string>();
}

}  // namespace

Result<EngineRequest> parse_request(const nlohmann::json &document) {
    if (!document.is_object()) return make_error("request is not a JSON object");
    EngineRequest request;
    if (auto it = document.find("job_id"); it != document.end() && it->is_string()) request.job_id = *it;
    request.input_path = TRY(path_member(document, "input"));
    request.output_path = TRY(path_member(document, "output"));

    auto dst = document.find("dst_format");
    if (dst == document.end() || !dst->is_string() || dst->get<std::string>().empty())
        return make_error("request has no dst_format");
    request.raw_dst_format = dst->get<std::string>();
    // The host decides the shape of the output (one file or a folder) from this name with only the
    // letter case folded, so the engine reads it the same way: "json" or " glb" is no glb or geojson.
    request.dst_format = lower_ascii(request.raw_dst_format);

    auto src = document.find("src_format");
    if (src != document.end() && src->is_string()) request.src_format = canonical_format(src->get<std::string>());
    if (request.src_format.empty()) request.src_format = format_from_path(request.input_path);

    auto params = document.find("params");
    if (params != document.end() && !params->is_null()) {
        if (!params->is_object()) return make_error("request params must be a JSON object");
        request.params = *params;
    }
    return request;
}

}  // namespace vaxo::engine
