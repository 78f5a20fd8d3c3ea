#include "jobs/attempt_workspace.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "artifacts/artifact_store.h"
#include "artifacts/output_formats.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/unicode_text.h"
#include "core/utf8.h"
#include "jobs/job_store.h"

namespace vaxo {

namespace {

constexpr size_t kProgressTailBytes = 65536;

// The attempt's own files; a glTF may not be staged under one of these names (nor under the
// .bin twin of one), or the engine would overwrite what the host reads back (or what names an
// agent's input).
bool collides_with_attempt_files(const std::string &name) {
    static const char *reserved[] = {"request.json", "result.json", "progress.ndjson", "stderr.log",
                                     "request.bin",  "result.bin",  "progress.bin",    "stderr.bin",
                                     kHeldInputFolder};
    for (const char *r : reserved)
        if (name == r)
            return true;
    // A name ending in .bin would make the glTF and its buffer the same file.
    auto ext = path_extension(name);
    return ext && ascii_lower(*ext) == "bin";
}

// Unicode white space counts as blank (U+3000 as much as a space): such a name would otherwise
// become the glTF's staged file name.
bool is_blank(const std::string &text) { return trim_unicode_space(text).empty(); }

}  // namespace

Result<AttemptWorkspace> attempt_workspace(Database &db, const std::string &jobs_dir, const std::string &job_id) {
    int64_t attempt = 1;
    if (auto attempts = select_job_attempts(db, job_id); attempts.ok())
        attempt = attempts.value() + 1;
    return numbered_attempt_workspace(jobs_dir, job_id, attempt);
}

Result<AttemptWorkspace> numbered_attempt_workspace(const std::string &jobs_dir, const std::string &job_id,
                                                    int64_t attempt) {
    const std::string job_dir = join_path(jobs_dir, job_id);
    AttemptWorkspace workspace{join_path(job_dir, "attempt-" + std::to_string(attempt))};
    // The job's input paths and its output are its user's alone. The job's folder is made first:
    // one that is new needs no look for stale attempts.
    if (mkdir(job_dir.c_str(), kPrivateDirectoryMode) == 0) {
        workspace.new_job_dir = true;
    } else if (errno == ENOENT) {
        workspace.new_job_dir = true;  // made below with the jobs folder
    }
    TRY(create_directories(workspace.dir, kPrivateDirectoryMode));
    return workspace;
}

void clean_job_directory(Database &db, const std::string &job_dir, const std::string &attempt_dir,
                         const std::function<void(const std::string &)> &discard) {
    DIR *dir = opendir(job_dir.c_str());
    if (!dir)
        return;
    std::vector<std::string> entries;
    while (dirent *entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back(join_path(job_dir, name));
    }
    closedir(dir);

    // The artifacts are read only when there is something to judge (not for a first run).
    std::optional<std::vector<std::string>> referenced;
    for (const auto &entry : entries) {
        if (path_equals(entry, attempt_dir))
            continue;
        // Judged without following links: a link is never a directory to clean.
        if (file_kind_no_follow(entry) != FileKind::Directory)
            continue;
        if (!referenced) {
            auto uris = artifact_private_uris(db);
            if (uris.is_error())
                diagnostic("artifact reference " + uris.error());
            referenced = uris.value_or(std::vector<std::string>());
        }
        auto canonical = canonical_path(entry);
        bool tied = false;
        for (const auto &path : *referenced) {
            if (path_starts_with(path, entry) || path_starts_with(entry, path) ||
                (canonical && path_equals(*canonical, path))) {
                tied = true;
                break;
            }
        }
        if (!tied)
            discard(entry);
    }
}

std::string staged_output_path(const std::string &attempt_dir, const ConversionRequest &request) {
    std::string name = is_blank(request.output) ? std::string("artifact") : request.output;
    std::string staged;
    switch (output_format(request.to).layout) {
    case OutputLayout::GltfWithFiles: {
        auto final_name = file_name(name);
        if (!final_name || collides_with_attempt_files(*final_name))
            staged = join_path(attempt_dir, "artifact.gltf");
        else
            staged = join_path(attempt_dir, *final_name);
        break;
    }
    case OutputLayout::ShapefileSet:
        // Validation and measurement look for the lower-case shp/shx/dbf set.
        staged = join_path(attempt_dir, "artifact.shp");
        break;
    case OutputLayout::SingleFile: {
        auto ext = path_extension(name);
        if (ext && is_valid_utf8(*ext))
            staged = join_path(attempt_dir, "artifact." + *ext);
        else
            staged = join_path(attempt_dir, "artifact." + request.to);
        break;
    }
    case OutputLayout::Directory:
        staged = join_path(attempt_dir, "artifact");
        break;
    }
    return lossy_utf8(staged);
}

std::string engine_request_text(const std::string &job_id, const ConversionRequest &request,
                                const std::string &absolute_input, const std::string &staged_path) {
    Json body;
    body["dst_format"] = request.to;
    body["input"] = Json{{"path", absolute_input}};
    body["job_id"] = job_id;
    body["output"] = Json{{"path", staged_path}};
    body["params"] = request.params;
    body["schema_version"] = 1;
    body["src_format"] = request.format ? Json(*request.format) : Json(nullptr);
    return dump_pretty(body);
}

std::optional<ProgressLine> read_progress_file(const std::string &path) {
    // A failed read waits for the next cycle.
    auto tail = read_file_tail(path, kProgressTailBytes);
    if (tail.is_error())
        return std::nullopt;
    std::string &bytes = tail->bytes;
    const bool whole = tail->size <= kProgressTailBytes;

    std::string text;
    if (whole) {
        if (!is_valid_utf8(bytes))
            return std::nullopt;
        text = std::move(bytes);
    } else {
        text = lossy_utf8(bytes);
        size_t first_break = text.find('\n');
        if (first_break == std::string::npos)
            return std::nullopt;  // no whole line in the tail
        text.erase(0, first_break + 1);
    }

    size_t end = text.size();
    while (true) {
        size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        size_t line_begin = start == std::string::npos ? 0 : start + 1;
        std::string_view line(text.data() + line_begin, end - line_begin);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (auto value = try_parse_json(line)) {
            ProgressLine progress;
            if (value->is_object()) {
                auto percent = value->find("percent");
                if (percent != value->end() && percent->is_number())
                    progress.percent = percent->get<double>();
                auto message = value->find("message");
                if (message != value->end() && message->is_string())
                    progress.message = message->get<std::string>();
            }
            return progress;
        }
        if (start == std::string::npos)
            return std::nullopt;
        end = start;
    }
}

std::optional<ProgressLine> changed_progress(Database &db, const std::string &job_id, const std::string &staged_path,
                                             const EngineInputNames *names) {
    auto progress = read_progress_file(join_path(parent_dir(staged_path), "progress.ndjson"));
    if (!progress)
        return std::nullopt;
    if (names)
        progress->message = names->in_user_words(progress->message);
    // A row that cannot be read counts as changed.
    if (auto stored = select_job_progress(db, job_id); stored.ok() && stored.value()) {
        if (std::fabs(stored.value()->percent - progress->percent) < std::numeric_limits<double>::epsilon() &&
            stored.value()->message == progress->message)
            return std::nullopt;
    }
    return progress;
}

}  // namespace vaxo
