#include "artifacts/output_metrics.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

void saturating_add(uint64_t &total, uint64_t amount) {
    total = (std::numeric_limits<uint64_t>::max() - total < amount) ? std::numeric_limits<uint64_t>::max()
                                                                     : total + amount;
}

Status collect(const std::string &path, OutputMetrics &metrics) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return make_error("inspect artifact " + path + ": " + os_message(errno));
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (!dir)
            return make_error("read artifact directory " + path + ": " + os_message(errno));
        Status status;
        while (true) {
            errno = 0;
            dirent *entry = readdir(dir);
            if (!entry) {
                if (errno != 0)
                    status = make_error("read artifact entry: " + os_message(errno));
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            status = collect(join_path(path, name), metrics);
            if (status.is_error())
                break;
        }
        closedir(dir);
        return status;
    }
    if (S_ISREG(st.st_mode)) {
        saturating_add(metrics.size_bytes, static_cast<uint64_t>(st.st_size));
        if (auto name = file_name(path); name && is_content_file_name(*name))
            saturating_add(metrics.content_count, 1);
        return {};
    }
    if (S_ISLNK(st.st_mode))
        return make_error("artifact must not contain symbolic links: " + path);
    return make_error("artifact is neither a file nor a directory: " + path);
}

}  // namespace

bool is_content_file_name(std::string_view name) {
    auto ext = path_extension(name);
    if (!ext || !is_valid_utf8(*ext))
        return false;
    std::string lower = ascii_lower(*ext);
    for (const char *content : {"glb", "gltf", "b3dm", "i3dm", "pnts", "cmpt", "terrain"})
        if (lower == content)
            return true;
    return false;
}

Result<OutputMetrics> artifact_metrics(const std::string &staged_path) {
    OutputMetrics metrics;
    TRY(collect(staged_path, metrics));
    if (metrics.size_bytes == 0)
        return make_error("artifact is empty: " + staged_path);
    return metrics;
}

std::string report_with_metrics(std::string_view engine_text, uint64_t size_bytes, uint64_t content_count) {
    auto parsed = try_parse_json(engine_text);
    Json report = (parsed && parsed->is_object()) ? *parsed : Json{{"schema_version", 1}, {"success", true}};
    report["success"] = true;
    report["size_bytes"] = size_bytes;
    report["tile_count"] = content_count;
    report["layer_count"] = content_count;
    return dump_compact(report);
}

}  // namespace vaxo
