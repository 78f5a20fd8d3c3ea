/*
 * Works out, for an export of one staged output under a new name, which staged files are copied to
 * which relative names and which names the export may write over. The output format's layout picks
 * the case: a glTF gathers its document, buffer and each relative file it references; a shapefile
 * pairs companions by position; anything else is the single output. Pairs exist only for sources
 * present on disk, while candidates list every name the layout could produce.
 */
#include "delivery/export_set.h"

#include <sys/stat.h>

#include "artifacts/output_formats.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// lstat, so a dangling symbolic link still counts as present.
bool exists_no_follow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reports through `same_source` whether the first pair already writing `target` also reads the
// same source.
bool has_pair_with_target(const std::vector<ExportPair> &pairs, const std::string &target, const std::string &source,
                          bool *same_source) {
    for (const ExportPair &pair : pairs)
        if (path_equals(pair.relative, target)) {
            *same_source = path_equals(pair.source, source);
            return true;
        }
    return false;
}

// The pairs of a glTF: the document, its <stem>.bin, and every other relative file its buffers and
// images reference, at the same relative place beside the exported document (`name`).
Result<std::vector<ExportPair>> gltf_pairs(const std::string &staged, const std::string &name) {
    std::vector<ExportPair> pairs;
    auto sources = gltf_paths(staged);
    auto targets = gltf_paths(name);
    // The lists are walked in step: the i-th staged path is copied to the i-th exported path, and
    // a missing staged one is left out.
    for (size_t i = 0; i < sources.size() && i < targets.size(); ++i)
        if (exists_no_follow(sources[i]))
            pairs.push_back({sources[i], targets[i]});
    // None of the staged paths exists, so there is nothing to copy and the references are not
    // examined.
    if (pairs.empty())
        return pairs;
    auto staged_buffer = file_name(sources[1]);
    auto exported_buffer = file_name(targets[1]);
    bool renamed = staged_buffer && exported_buffer && *staged_buffer != *exported_buffer;
    bool buffer_pair = exists_no_follow(sources[1]);
    std::string staged_dir = parent_dir(staged);
    for (const std::string &uri : gltf_referenced_files(staged)) {
        auto referenced = file_name(uri);
        if (renamed && referenced && *referenced == *staged_buffer) {
            // Rewritten to the exported <stem>.bin, which the buffer pair provides.
            if (!buffer_pair)
                return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件不存在: " + lossy_utf8(uri));
            continue;
        }
        // The file as the preview finds it: named as written, else by the decoded uri.
        std::string relative = uri;
        // The first form found on disk wins; when none exists the uri as written is kept, and the
        // existence check below rejects it.
        for (const std::string &form : gltf_uri_paths(uri))
            if (exists_no_follow(join_path(staged_dir, form))) {
                relative = form;
                break;
            }
        std::string source = join_path(staged_dir, relative);
        bool same_source = false;
        // A file referenced twice from the same source is paired once; two different sources
        // landing on one relative name cannot both be exported.
        if (has_pair_with_target(pairs, relative, source, &same_source)) {
            if (same_source)
                continue;
            return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件在导出后重名: " + lossy_utf8(uri));
        }
        if (!exists_no_follow(source))
            return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件不存在: " + lossy_utf8(uri));
        pairs.push_back({source, relative});
    }
    return pairs;
}

}  // namespace

Result<ExportSet> export_set(const std::string &staged_path, const std::string &name, std::string_view format) {
    const OutputLayout layout = output_format(format).layout;
    ExportSet set;
    std::vector<ExportPair> &pairs = set.pairs;
    std::vector<std::string> &candidates = set.candidates;
    if (layout == OutputLayout::GltfWithFiles) {
        pairs = TRY(gltf_pairs(staged_path, name));
        candidates = gltf_paths(name);
        // Referenced files not already among gltf_paths(name) are appended once each, so they also
        // count as entries the export may replace.
        for (const ExportPair &pair : pairs) {
            bool listed = false;
            for (const std::string &candidate : candidates)
                listed = listed || path_equals(candidate, pair.relative);
            if (!listed)
                candidates.push_back(pair.relative);
        }
    } else if (layout == OutputLayout::ShapefileSet) {
        auto sources = shapefile_paths(staged_path);
        candidates = shapefile_paths(name);
        for (size_t i = 0; i < sources.size() && i < candidates.size(); ++i)
            if (exists_no_follow(sources[i]))
                pairs.push_back({sources[i], candidates[i]});
    } else {
        candidates = {name};
        if (exists_no_follow(staged_path))
            pairs.push_back({staged_path, name});
    }
    return set;
}


}  // namespace vaxo
