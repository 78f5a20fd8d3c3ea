#include "delivery/export_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "artifacts/output_formats.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/path_locations.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "delivery/export_copy.h"
#include "delivery/export_journal.h"
#include "delivery/gltf_rewrite.h"

namespace vaxo {

std::string export_error_code(const Error &failure) { return failure.code.empty() ? "EXPORT_FAILED" : failure.code; }

struct CopyPair {
    std::string source;
    std::string target;
    std::string temporary;  // where the copy is written before it is moved into place
    std::string displaced;  // the old target after an exchange, removed at the end
    bool placed = false;    // the copy stands at the target
};

// An old companion that the new set has no counterpart for, moved aside under a hidden name.
struct SetAside {
    std::string original;
    std::string hidden;
};

struct PlacedExport::State {
    std::vector<CopyPair> pairs;
    std::vector<SetAside> set_aside;
    std::unique_ptr<ExportJournal> journal;
};

namespace {

bool exists_no_follow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory_no_follow(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool overlaps(const std::string &a, const std::string &b) {
    return path_starts_with(a, b) || path_starts_with(b, a);
}

Result<std::string> temporary_name_beside(const std::string &target) {
    auto bytes = TRY(secure_random_bytes(8));
    return join_path(parent_dir(target), kExportTemporaryPrefix + hex_lower(bytes.data(), bytes.size()));
}

void discard_temporaries(const std::vector<CopyPair> &pairs) {
    for (const CopyPair &pair : pairs)
        if (!pair.temporary.empty())
            ignore_failure(remove_path(pair.temporary), "clean-up after a failure: the failure answered is the export's own");
}

std::string place_failure(const std::string &target, int code) {
    return "move export into place " + lossy_utf8(target) + ": " + os_message(code);
}

// Moves a finished temporary copy onto its target. Without overwrite an entry that appeared in the
// meantime is never replaced; with it, an existing entry is exchanged with the copy (or moved aside
// first where the file system cannot exchange) and kept in `pair.displaced` until every pair is in
// place, so a later failure can put it back.
Status move_into_place(CopyPair &pair, bool overwrite, ExportJournal *journal) {
    const char *from = pair.temporary.c_str();
    const char *to = pair.target.c_str();
    if (!overwrite) {
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST)
            return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + lossy_utf8(pair.target));
        if (errno != EINVAL && errno != ENOSYS)
            return make_error(place_failure(pair.target, errno));
        if (exists_no_follow(pair.target))
            return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + lossy_utf8(pair.target));
        if (rename(from, to) != 0)
            return make_error(place_failure(pair.target, errno));
        return {};
    }
    if (!exists_no_follow(pair.target)) {
        if (rename(from, to) != 0)
            return make_error(place_failure(pair.target, errno));
        return {};
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
        pair.displaced = pair.temporary;
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
        return make_error(place_failure(pair.target, errno));
    // No atomic exchange on this file system: move the old entry aside, then the new one in.
    auto aside = TRY(temporary_name_beside(pair.target));
    if (journal)
        TRY(journal->note(aside));
    if (rename(to, aside.c_str()) != 0)
        return make_error(place_failure(pair.target, errno));
    if (rename(from, to) != 0) {
        int e = errno;
        (void)rename(aside.c_str(), to);
        return make_error(place_failure(pair.target, e));
    }
    pair.displaced = aside;
    return {};
}

// Puts an entry that move_into_place displaced back at its target. When that is not possible the
// old entry stays under its hidden name rather than being removed.
void restore_displaced(const CopyPair &pair) {
    const char *old_entry = pair.displaced.c_str();
    const char *target = pair.target.c_str();
    bool restored = renameat2(AT_FDCWD, old_entry, AT_FDCWD, target, RENAME_EXCHANGE) == 0;
    if (restored) {
        ignore_failure(remove_path(pair.displaced), "the new copy stands; an old copy left beside it only takes space");  // now the new copy
        return;
    }
    if (!is_directory_no_follow(pair.displaced) && !is_directory_no_follow(pair.target) &&
        rename(old_entry, target) == 0)
        return;
    diagnostic("cannot restore replaced output " + lossy_utf8(pair.target) + "; it is kept as " +
               lossy_utf8(pair.displaced));
}

bool has_pair_with_target(const std::vector<CopyPair> &pairs, const std::string &target, const std::string &source,
                          bool *same_source) {
    for (const CopyPair &pair : pairs)
        if (path_equals(pair.target, target)) {
            *same_source = path_equals(pair.source, source);
            return true;
        }
    return false;
}

// The pairs of a glTF: the document, its <stem>.bin, and every other relative file its buffers and
// images reference, at the same relative place beside the exported document.
Result<std::vector<CopyPair>> gltf_pairs(const std::string &staged, const std::string &destination) {
    std::vector<CopyPair> pairs;
    auto sources = gltf_paths(staged);
    auto targets = gltf_paths(destination);
    for (size_t i = 0; i < sources.size() && i < targets.size(); ++i)
        if (exists_no_follow(sources[i]))
            pairs.push_back({sources[i], targets[i], {}, {}});
    if (pairs.empty())
        return pairs;
    auto staged_buffer = file_name(sources[1]);
    auto exported_buffer = file_name(targets[1]);
    bool renamed = staged_buffer && exported_buffer && *staged_buffer != *exported_buffer;
    bool buffer_pair = exists_no_follow(sources[1]);
    std::string staged_dir = parent_dir(staged);
    std::string exported_dir = parent_dir(destination);
    for (const std::string &uri : gltf_referenced_files(staged)) {
        auto name = file_name(uri);
        if (renamed && name && *name == *staged_buffer) {
            // Rewritten to the exported <stem>.bin, which the buffer pair provides.
            if (!buffer_pair)
                return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件不存在: " + lossy_utf8(uri));
            continue;
        }
        // The file as the preview finds it: named as written, else by the decoded uri.
        std::string relative = uri;
        for (const std::string &form : gltf_uri_paths(uri))
            if (exists_no_follow(join_path(staged_dir, form))) {
                relative = form;
                break;
            }
        std::string source = join_path(staged_dir, relative);
        std::string target = join_path(exported_dir, relative);
        bool same_source = false;
        if (has_pair_with_target(pairs, target, source, &same_source)) {
            if (same_source)
                continue;
            return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件在导出后重名: " + lossy_utf8(uri));
        }
        if (!exists_no_follow(source))
            return make_coded_error("ARTIFACT_NOT_READY", "glTF 引用的文件不存在: " + lossy_utf8(uri));
        pairs.push_back({source, target, {}, {}});
    }
    return pairs;
}

std::string joined(const std::vector<std::string> &paths) {
    std::string out;
    for (const std::string &path : paths) {
        if (!out.empty())
            out += ", ";
        out += lossy_utf8(path);
    }
    return out;
}

// What an export writes: the copies to make, and every path it may write or replace (the
// destination and all of its companions, including companions the staged output lacks).
struct ExportSet {
    std::vector<CopyPair> pairs;
    std::vector<std::string> candidates;
};

Result<ExportSet> export_set(const std::string &staged_path, const std::string &destination, std::string_view format) {
    const OutputLayout layout = output_format(format).layout;
    ExportSet set;
    std::vector<CopyPair> &pairs = set.pairs;
    std::vector<std::string> &candidates = set.candidates;
    if (layout == OutputLayout::GltfWithFiles) {
        pairs = TRY(gltf_pairs(staged_path, destination));
        candidates = gltf_paths(destination);
        for (const CopyPair &pair : pairs) {
            bool listed = false;
            for (const std::string &candidate : candidates)
                listed = listed || path_equals(candidate, pair.target);
            if (!listed)
                candidates.push_back(pair.target);
        }
    } else if (layout == OutputLayout::ShapefileSet) {
        auto sources = shapefile_paths(staged_path);
        candidates = shapefile_paths(destination);
        for (size_t i = 0; i < sources.size() && i < candidates.size(); ++i)
            if (exists_no_follow(sources[i]))
                pairs.push_back({sources[i], candidates[i], {}, {}});
    } else {
        candidates = {destination};
        if (exists_no_follow(staged_path))
            pairs.push_back({staged_path, destination, {}, {}});
    }
    return set;
}

}  // namespace

Result<std::vector<std::string>> export_targets(const std::string &staged_path, const std::string &destination,
                                                std::string_view format) {
    ExportSet set = TRY(export_set(staged_path, destination, format));
    return set.candidates;
}

Result<PlacedExport> place_export(const std::string &staged_path, const std::string &destination,
                                  std::string_view format, bool overwrite, const ExportPlaces &places) {
    if (!valid_staged_output(staged_path, format))
        return make_coded_error("ARTIFACT_NOT_READY", "私有转换产物不存在或未通过校验");

    const bool gltf = output_format(format).layout == OutputLayout::GltfWithFiles;
    ExportSet set = TRY(export_set(staged_path, destination, format));
    auto state = std::make_unique<PlacedExport::State>();
    state->pairs = std::move(set.pairs);
    std::vector<CopyPair> &pairs = state->pairs;
    const std::vector<std::string> &candidates = set.candidates;
    if (pairs.empty())
        return make_coded_error("ARTIFACT_NOT_READY", "没有可导出的产物");

    std::vector<std::string> guarded = {protected_location(staged_path)};
    for (const std::string &path : places.protected_paths)
        if (!path.empty())
            guarded.push_back(protected_location(path));
    for (const std::string &candidate : candidates) {
        std::string location = target_location(candidate);
        for (const std::string &root : guarded)
            if (overlaps(location, root))
                return make_coded_error("OUTPUT_PERMISSION_DENIED", "导出位置不能是私有转换产物或应用数据目录，也不能包含或位于其中: " +
                                  lossy_utf8(candidate));
    }

    std::vector<std::string> existing = output_conflicts(candidates);
    if (!overwrite && !existing.empty())
        return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + joined(existing));
    if (is_single_file_output(format)) {
        for (const std::string &path : existing)
            if (is_directory_no_follow(path))
                return make_coded_error("OUTPUT_CONFLICT", "输出位置是已存在的文件夹，单文件结果不会替换文件夹: " + lossy_utf8(path));
    }

    // A NUL byte would cut every system call's path short, so the copy would land somewhere else
    // than the path answered and logged: such a target fails at the step that would meet it.
    for (const CopyPair &pair : pairs) {
        std::string parent = parent_dir(pair.target);
        if (parent.find('\0') != std::string::npos)
            return make_error("create export directory " + lossy_utf8(parent) + ": " + os_message(EINVAL));
        if (auto created = create_directories(parent); created.is_error())
            return make_error("create export directory " + lossy_utf8(parent) + ": " + created.error());
    }
    for (const CopyPair &pair : pairs)
        if (pair.target.find('\0') != std::string::npos) {
            Status refused = copy_path(pair.source, pair.target);
            return refused.is_error() ? refused.release_error() : make_error("copy staged output: " + os_message(EINVAL));
        }

    // From here on hidden entries appear beside the targets: each is recorded before it is
    // created, so an export killed half-way is cleaned up at the next start.
    if (!places.pending_dir.empty()) {
        auto journal = ExportJournal::begin(places.pending_dir);
        if (journal)
            state->journal = journal.release_value();
        else
            diagnostic("export continues without a record of its temporary copies: " + journal.error());
    }
    ExportJournal *journal = state->journal.get();

    for (CopyPair &pair : pairs) {
        auto temporary = temporary_name_beside(pair.target);
        Status noted = temporary ? (journal ? journal->note(*temporary) : Status{}) : Status(make_error(temporary.error()));
        if (noted.is_error()) {
            discard_temporaries(pairs);
            return noted.release_error();
        }
        pair.temporary = *temporary;
        if (auto copied = copy_path(pair.source, pair.temporary, pair.target); copied.is_error()) {
            discard_temporaries(pairs);
            return copied.release_error();
        }
    }
    if (gltf) {
        Status rewritten = rewrite_gltf_buffer_uri_in(pairs[0].temporary, destination, staged_path);
        if (rewritten.ok())
            rewritten = sync_file(pairs[0].temporary, pairs[0].target);
        if (rewritten.is_error()) {
            discard_temporaries(pairs);
            return rewritten.release_error();
        }
    }

    PlacedExport placed(std::move(state));
    for (CopyPair &pair : placed.m_state->pairs) {
        if (auto moved = move_into_place(pair, overwrite, journal); moved.is_error()) {
            placed.withdraw();
            return moved.release_error();
        }
        pair.placed = true;
    }
    // Companions left over from an older export (a .prj the new set has no counterpart for) go
    // aside too, so a withdrawn export can put them back.
    for (const std::string &path : existing) {
        bool replaced = false;
        for (const CopyPair &pair : placed.m_state->pairs)
            replaced = replaced || path_equals(pair.target, path);
        if (replaced)
            continue;
        auto hidden = temporary_name_beside(path);
        Status aside = hidden ? (journal ? journal->note(*hidden) : Status{}) : Status(make_error(hidden.error()));
        if (aside.ok() && rename(path.c_str(), hidden->c_str()) != 0)
            aside = make_error("remove existing output " + lossy_utf8(path) + ": " + os_message(errno));
        if (aside.is_error()) {
            placed.withdraw();
            return aside.release_error();
        }
        placed.m_state->set_aside.push_back({path, *hidden});
    }
    // The new names must survive a crash before the export is reported.
    for (const std::string &dir : placed.parent_directories())
        if (auto synced = sync_directory(dir); synced.is_error()) {
            placed.withdraw();
            return synced.release_error();
        }
    return placed;
}

PlacedExport::PlacedExport(std::unique_ptr<State> state) : m_state(std::move(state)) {}
PlacedExport::PlacedExport(PlacedExport &&) noexcept = default;
PlacedExport &PlacedExport::operator=(PlacedExport &&other) noexcept {
    if (this != &other) {
        withdraw();
        m_state = std::move(other.m_state);
    }
    return *this;
}
PlacedExport::~PlacedExport() { withdraw(); }

std::vector<std::string> PlacedExport::parent_directories() const {
    std::vector<std::string> dirs;
    if (!m_state)
        return dirs;
    auto add = [&](const std::string &path) {
        std::string parent = parent_dir(path);
        for (const std::string &dir : dirs)
            if (dir == parent)
                return;
        dirs.push_back(parent);
    };
    for (const CopyPair &pair : m_state->pairs)
        add(pair.target);
    for (const SetAside &entry : m_state->set_aside)
        add(entry.original);
    return dirs;
}

void PlacedExport::commit() {
    if (!m_state)
        return;
    for (const CopyPair &pair : m_state->pairs)
        if (!pair.displaced.empty())
            if (auto removed = remove_path(pair.displaced); removed.is_error())
                diagnostic("cannot remove replaced output: " + removed.error());
    for (const SetAside &entry : m_state->set_aside)
        if (auto removed = remove_path(entry.hidden); removed.is_error())
            diagnostic("cannot remove replaced output: " + removed.error());
    m_state.reset();  // the journal goes with it: nothing hidden is left
}

void PlacedExport::withdraw() {
    if (!m_state)
        return;
    for (auto it = m_state->set_aside.rbegin(); it != m_state->set_aside.rend(); ++it)
        if (renameat2(AT_FDCWD, it->hidden.c_str(), AT_FDCWD, it->original.c_str(), RENAME_NOREPLACE) != 0)
            diagnostic("cannot restore replaced output " + lossy_utf8(it->original) + "; it is kept as " +
                       lossy_utf8(it->hidden));
    for (auto it = m_state->pairs.rbegin(); it != m_state->pairs.rend(); ++it) {
        CopyPair &pair = *it;
        if (!pair.placed) {
            if (!pair.temporary.empty())
                ignore_failure(remove_path(pair.temporary), "clean-up after a failure: the failure answered is the export's own");
            continue;
        }
        if (!pair.displaced.empty())
            restore_displaced(pair);
        else if (auto removed = remove_path(pair.target); removed.is_error())
            diagnostic("cannot withdraw exported copy: " + removed.error());
    }
    for (const std::string &dir : parent_directories())
        ignore_failure(sync_directory(dir), "the copies are already flushed; the folders' entries are flushed as far as they can be");
    m_state.reset();
}

Status export_output(const std::string &staged_path, const std::string &destination, std::string_view format,
                     bool overwrite, const std::vector<std::string> &protected_paths) {
    PlacedExport placed = TRY(place_export(staged_path, destination, format, overwrite, {protected_paths, {}}));
    placed.commit();
    return {};
}

}  // namespace vaxo
