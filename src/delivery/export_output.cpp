#include "delivery/export_output.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "artifacts/output_formats.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/path_locations.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "delivery/export_copy.h"
#include "delivery/export_journal.h"
#include "delivery/export_marks.h"
#include "delivery/export_refusal.h"
#include "delivery/export_set.h"
#include "delivery/export_target_locks.h"
#include "delivery/gltf_rewrite.h"

namespace vaxo {

std::string export_error_code(const Error &failure) { return failure.code.empty() ? "EXPORT_FAILED" : failure.code; }

// A folder of the export's targets, held open for the export's life.
struct TargetDir {
    UniqueFd fd;
    std::string path;  // as shown and recorded
    FileIdentity identity;
    FileMark mark;  // as recorded, to find the folder again at the next start
};

struct CopyPair {
    std::string source;
    std::string relative;  // the target, below the export's folder
    std::string target;    // the target as shown
    std::shared_ptr<TargetDir> dir;
    std::string name;       // the target's name in `dir`
    std::string temporary;  // where the copy is written before it is moved into place (in `dir`)
    std::string displaced;  // the old target after an exchange (in `dir`), removed at the end
    bool placed = false;    // the copy stands at the target
};

// An old companion that the new set has no counterpart for, moved aside under a hidden name.
struct SetAside {
    std::shared_ptr<TargetDir> dir;
    std::string name;
    std::string hidden;
    std::string shown;
};

struct PlacedExport::State {
    std::unique_ptr<TargetLease> lease;  // let go last, once nothing of the export is hidden
    std::vector<CopyPair> pairs;
    std::vector<SetAside> set_aside;
    std::vector<std::shared_ptr<TargetDir>> dirs;
    std::unique_ptr<ExportJournal> journal;
};

namespace {

bool is_directory_at(int dir, const std::string &name) {
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool overlaps(const std::string &a, const std::string &b) {
    return path_starts_with(a, b) || path_starts_with(b, a);
}

Result<std::string> hidden_name() {
    auto bytes = TRY(secure_random_bytes(8));
    return kExportTemporaryPrefix + hex_lower(bytes.data(), bytes.size());
}

std::string in_dir(const TargetDir &dir, const std::string &name) { return join_path(dir.path, name); }

void discard_temporaries(const std::vector<CopyPair> &pairs) {
    for (const CopyPair &pair : pairs)
        if (!pair.temporary.empty())
            ignore_failure(remove_path_at(pair.dir->fd.get(), pair.temporary, in_dir(*pair.dir, pair.temporary)),
                           "clean-up after a failure: the failure answered is the export's own");
}

Error place_failure(const std::string &target, const std::string &cause) {
    return make_error("move export into place " + lossy_utf8(target) + ": " + cause);
}
Error place_failure(const std::string &target, int error) {
    return destination_failure("move export into place " + lossy_utf8(target), error);
}

// Moves a finished temporary copy onto its target. Without overwrite an entry that appeared in the
// meantime is never replaced; with it, an existing entry is exchanged with the copy (or moved aside
// first where the file system cannot exchange) and kept in `pair.displaced` until every pair is in
// place, so a later failure can put it back.
Status move_into_place(CopyPair &pair, bool overwrite, ExportJournal *journal, const FileMark &copy) {
    const int dir = pair.dir->fd.get();
    const char *from = pair.temporary.c_str();
    const char *to = pair.name.c_str();
    if (!overwrite) {
        if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
            return {};
        if (errno == EEXIST)
            return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + lossy_utf8(pair.target));
        if (errno != EINVAL && errno != ENOSYS)
            return place_failure(pair.target, errno);
        if (identity_at(dir, pair.name))
            return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + lossy_utf8(pair.target));
        if (renameat(dir, from, dir, to) != 0)
            return place_failure(pair.target, errno);
        return {};
    }
    if (!identity_at(dir, pair.name)) {
        if (renameat(dir, from, dir, to) != 0)
            return place_failure(pair.target, errno);
        return {};
    }
    if (renameat2(dir, from, dir, to, RENAME_EXCHANGE) == 0) {
        pair.displaced = pair.temporary;
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS)
        return place_failure(pair.target, errno);
    // No atomic exchange on this file system: move the old entry aside, then the new one in.
    auto aside = TRY(hidden_name());
    if (journal) {
        TRY(journal->note_placement(pair.target, in_dir(*pair.dir, aside), copy, pair.dir->mark,
                                    mark_at(dir, pair.name)));
        TRY(journal->flush());
    }
    if (renameat(dir, to, dir, aside.c_str()) != 0)
        return place_failure(pair.target, errno);
    if (renameat(dir, from, dir, to) != 0) {
        int e = errno;
        (void)renameat(dir, aside.c_str(), dir, to);
        return place_failure(pair.target, e);
    }
    pair.displaced = aside;
    return {};
}

// Puts an entry that move_into_place displaced back at its target. When that is not possible the
// old entry stays under its hidden name rather than being removed.
void restore_displaced(const CopyPair &pair) {
    const int dir = pair.dir->fd.get();
    const char *old_entry = pair.displaced.c_str();
    const char *target = pair.name.c_str();
    if (renameat2(dir, old_entry, dir, target, RENAME_EXCHANGE) == 0) {
        ignore_failure(remove_path_at(dir, pair.displaced, in_dir(*pair.dir, pair.displaced)),
                       "the old entry is back; the withdrawn copy left beside it only takes space");
        return;
    }
    if (!is_directory_at(dir, pair.displaced) && !is_directory_at(dir, pair.name) &&
        renameat(dir, old_entry, dir, target) == 0)
        return;
    diagnostic("cannot restore replaced output " + lossy_utf8(pair.target) + "; it is kept as " +
               lossy_utf8(in_dir(*pair.dir, pair.displaced)));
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

// The folders of one export's targets, each entered once below the export's folder.
class TargetDirs {
public:
    explicit TargetDirs(const ExportFolder &folder) : m_folder(folder) {}

    // The folder that holds `relative`; none when it does not exist (and `create` is false).
    Result<std::shared_ptr<TargetDir>> holding(const std::string &relative, bool create) {
        std::string parent = parent_dir(relative);
        if (auto found = m_dirs.find(parent); found != m_dirs.end())
            return found->second;
        std::string shown = parent == "." ? m_folder.path() : join_path(m_folder.path(), parent);
        auto entered = m_folder.enter(parent, create);
        if (entered.is_error())
            return in_context("create export directory " + lossy_utf8(shown) + ": ", entered.failure());
        if (!entered.value())
            return std::shared_ptr<TargetDir>();
        auto dir = std::make_shared<TargetDir>();
        dir->fd = std::move(**entered);
        dir->path = shown;
        dir->identity = identity_of(dir->fd.get()).value_or(FileIdentity{});
        dir->mark = mark_of(dir->fd.get()).value_or(FileMark{});
        m_dirs[parent] = dir;
        return dir;
    }

    std::vector<std::shared_ptr<TargetDir>> all() const {
        std::vector<std::shared_ptr<TargetDir>> dirs;
        for (const auto &[relative, dir] : m_dirs)
            dirs.push_back(dir);
        return dirs;
    }

private:
    const ExportFolder &m_folder;
    std::map<std::string, std::shared_ptr<TargetDir>> m_dirs;
};

// A candidate that exists now (not following a link), and whether it is a folder. An entry in a
// folder that cannot be entered is met, and answered, when the export makes its folders.
struct Existing {
    std::string relative;
    bool folder = false;
};

std::vector<Existing> existing_candidates(const ExportFolder &folder, const std::vector<std::string> &candidates) {
    std::vector<Existing> existing;
    for (const std::string &candidate : candidates) {
        auto name = file_name(candidate);
        auto dir = name ? folder.enter(parent_dir(candidate), false) : Result<std::optional<UniqueFd>>(std::nullopt);
        if (!dir.ok() || !dir.value() || !identity_at((*dir)->get(), *name))
            continue;
        existing.push_back({candidate, is_directory_at((*dir)->get(), *name)});
    }
    return existing;
}

// Copies every source to a temporary name beside its target, each recorded before it is created,
// and points a glTF copy (`gltf_destination` not empty) at its exported buffer. The caller removes
// the temporaries on failure.
Status copy_to_temporaries(std::vector<CopyPair> &pairs, ExportJournal *journal, const std::string &gltf_destination,
                           const std::string &staged_path) {
    for (CopyPair &pair : pairs) {
        std::string temporary = TRY(hidden_name());
        if (journal)
            TRY(journal->note_temporary(in_dir(*pair.dir, temporary), pair.dir->mark));
        pair.temporary = temporary;
        TRY(copy_path_at(pair.source, pair.dir->fd.get(), pair.temporary, pair.target));
    }
    if (!gltf_destination.empty())
        TRY(rewrite_gltf_buffer_uri_at(pairs[0].dir->fd.get(), pairs[0].temporary, gltf_destination, staged_path));
    return {};
}

// Where each copy goes and what it is (its mark, answered in order; for a folder every entry it
// holds), and what it will replace, on disk before anything at a target moves: an export cut
// short from here on is settled by its record.
Result<std::vector<FileMark>> record_placements(const std::vector<CopyPair> &pairs, ExportJournal *journal) {
    std::vector<FileMark> copies;
    for (const CopyPair &pair : pairs) {
        const int dir = pair.dir->fd.get();
        auto copy = mark_at(dir, pair.temporary);
        if (!copy)
            return place_failure(pair.target, ENOENT);
        if (journal) {
            if (copy->kind == 'd') {
                auto contents = tree_marks_at(dir, pair.temporary);
                if (contents.is_error())
                    return place_failure(pair.target, contents.error());
                TRY(journal->note_contents(in_dir(*pair.dir, pair.temporary), *contents));
            }
            TRY(journal->note_placement(pair.target, in_dir(*pair.dir, pair.temporary), *copy, pair.dir->mark,
                                        mark_at(dir, pair.name)));
        }
        copies.push_back(*copy);
    }
    if (journal)
        TRY(journal->flush());
    return copies;
}

// Moves an existing entry that no copy replaces aside under a hidden name, recorded first.
Status set_aside_leftover(PlacedExport::State &state, TargetDirs &dirs, const std::string &relative,
                          const std::string &shown, ExportJournal *journal) {
    for (const CopyPair &pair : state.pairs)
        if (path_equals(pair.relative, relative))
            return {};
    auto dir = TRY(dirs.holding(relative, false));
    if (!dir)
        return {};  // gone meanwhile
    SetAside entry{dir, file_name(relative).value_or(""), TRY(hidden_name()), shown};
    if (journal) {
        TRY(journal->note_set_aside(shown, in_dir(*dir, entry.hidden), dir->mark, mark_at(dir->fd.get(), entry.name)));
        TRY(journal->flush());
    }
    if (renameat(dir->fd.get(), entry.name.c_str(), dir->fd.get(), entry.hidden.c_str()) != 0)
        return destination_failure("remove existing output " + lossy_utf8(shown), errno);
    state.set_aside.push_back(std::move(entry));
    return {};
}

}  // namespace

Result<ExportFolder> destination_folder(const std::string &destination) {
    std::string parent = parent_dir(destination);
    auto folder = ExportFolder::of_path(parent);
    if (folder.is_error())
        return in_context("create export directory " + lossy_utf8(parent) + ": ", folder.failure());
    return folder;
}

Result<std::vector<std::string>> export_targets(const std::string &staged_path, const std::string &destination,
                                                std::string_view format) {
    auto name = file_name(destination);
    if (!name)
        return std::vector<std::string>{destination};
    ExportSet set = TRY(export_set(staged_path, *name, format));
    std::vector<std::string> targets;
    for (const std::string &candidate : set.candidates)
        targets.push_back(join_path(parent_dir(destination), candidate));
    return targets;
}

Result<PlacedExport> place_export(const std::string &staged_path, const ExportFolder &folder, const std::string &name,
                                  std::string_view format, bool overwrite, const ExportPlaces &places) {
    if (!valid_staged_output(staged_path, format))
        return make_coded_error("ARTIFACT_NOT_READY", "私有转换产物不存在或未通过校验");

    const bool gltf = output_format(format).layout == OutputLayout::GltfWithFiles;
    const std::string destination = join_path(folder.path(), name);
    ExportSet set = TRY(export_set(staged_path, name, format));
    auto state = std::make_unique<PlacedExport::State>();
    for (ExportPair &pair : set.pairs) {
        state->pairs.emplace_back();
        state->pairs.back().source = std::move(pair.source);
        state->pairs.back().relative = std::move(pair.relative);
    }
    std::vector<CopyPair> &pairs = state->pairs;
    const std::vector<std::string> &candidates = set.candidates;
    if (pairs.empty())
        return make_coded_error("ARTIFACT_NOT_READY", "没有可导出的产物");
    auto shown = [&](const std::string &relative) { return join_path(folder.path(), relative); };
    for (CopyPair &pair : pairs)
        pair.target = shown(pair.relative);

    std::vector<std::string> guarded = {protected_location(staged_path)};
    for (const std::string &path : places.protected_paths)
        if (!path.empty())
            guarded.push_back(protected_location(path));
    for (const std::string &candidate : candidates) {
        std::string location = target_location(shown(candidate));
        for (const std::string &root : guarded)
            if (overlaps(location, root))
                return make_coded_error("OUTPUT_PERMISSION_DENIED", "导出位置不能是私有转换产物或应用数据目录，也不能包含或位于其中: " +
                                  lossy_utf8(shown(candidate)));
    }

    // From here until the export is kept or withdrawn, no other export of this process touches
    // these targets.
    std::vector<std::string> landing;
    for (const std::string &candidate : candidates)
        landing.push_back(target_location(shown(candidate)));
    state->lease = std::make_unique<TargetLease>(std::move(landing));

    std::vector<Existing> existing = existing_candidates(folder, candidates);
    if (!overwrite && !existing.empty()) {
        std::vector<std::string> paths;
        for (const Existing &entry : existing)
            paths.push_back(shown(entry.relative));
        return make_coded_error("OUTPUT_CONFLICT", "输出已存在: " + joined(paths));
    }
    if (is_single_file_output(format)) {
        for (const Existing &entry : existing)
            if (entry.folder)
                return make_coded_error("OUTPUT_CONFLICT",
                                        "输出位置是已存在的文件夹，单文件结果不会替换文件夹: " + lossy_utf8(shown(entry.relative)));
    }

    // Every folder of the targets, made before the first copy and held from here on.
    TargetDirs dirs(folder);
    for (CopyPair &pair : pairs) {
        pair.dir = TRY(dirs.holding(pair.relative, true));
        pair.name = file_name(pair.relative).value_or("");
    }
    state->dirs = dirs.all();
    // A NUL byte would cut every system call's name short, so the copy would land somewhere else
    // than the path answered and logged: such a target fails as its copy would.
    for (const CopyPair &pair : pairs)
        if (pair.name.empty() || pair.name.find('\0') != std::string::npos) {
            Status refused = copy_path_at(pair.source, pair.dir->fd.get(), pair.name, pair.target);
            return refused.is_error() ? refused.release_error() : make_error("copy staged output: " + os_message(EINVAL));
        }

    // From here on hidden entries appear beside the targets: each is recorded before it is
    // created, so an export cut short is settled at the next start.
    if (!places.pending_dir.empty()) {
        auto journal = ExportJournal::begin(places.pending_dir, places.export_id);
        if (journal)
            state->journal = journal.release_value();
        else
            diagnostic("export continues without a record of its temporary copies: " + journal.error());
    }
    ExportJournal *journal = state->journal.get();

    if (auto copied = copy_to_temporaries(pairs, journal, gltf ? destination : "", staged_path); copied.is_error()) {
        discard_temporaries(pairs);
        return copied.release_error();
    }
    auto copies = record_placements(pairs, journal);
    if (copies.is_error()) {
        discard_temporaries(pairs);
        return copies.release_error();
    }

    PlacedExport placed(std::move(state));
    std::vector<CopyPair> &placing = placed.m_state->pairs;
    for (size_t i = 0; i < placing.size(); ++i) {
        if (auto moved = move_into_place(placing[i], overwrite, journal, (*copies)[i]); moved.is_error()) {
            placed.withdraw();
            return moved.release_error();
        }
        placing[i].placed = true;
    }
    // Companions left over from an older export (a .prj the new set has no counterpart for) go
    // aside too, so a withdrawn export can put them back.
    for (const Existing &old : existing) {
        if (auto aside = set_aside_leftover(*placed.m_state, dirs, old.relative, shown(old.relative), journal);
            aside.is_error()) {
            placed.withdraw();
            return aside.release_error();
        }
    }
    placed.m_state->dirs = dirs.all();
    // The new names must survive a crash before the export is reported.
    for (const auto &dir : placed.m_state->dirs)
        if (auto synced = sync_directory_at(dir->fd.get(), dir->path); synced.is_error()) {
            placed.withdraw();
            return synced.release_error();
        }
    // The answer and the log name the destination's path: it must still lead to the folder the
    // copies are in.
    if (!folder.still_at_path(placing[0].dir->identity)) {
        placed.withdraw();
        return place_failure(destination, "the folder was moved or replaced during the export");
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

void PlacedExport::sync_folders() const {
    for (const auto &dir : m_state->dirs)
        ignore_failure(sync_directory_at(dir->fd.get(), dir->path),
                       "the copies are already flushed; the folders' entries are flushed as far as they can be");
}

void PlacedExport::commit() {
    if (!m_state)
        return;
    for (const CopyPair &pair : m_state->pairs)
        if (!pair.displaced.empty())
            if (auto removed = remove_path_at(pair.dir->fd.get(), pair.displaced, in_dir(*pair.dir, pair.displaced));
                removed.is_error())
                diagnostic("cannot remove replaced output: " + removed.error());
    for (const SetAside &entry : m_state->set_aside)
        if (auto removed = remove_path_at(entry.dir->fd.get(), entry.hidden, in_dir(*entry.dir, entry.hidden));
            removed.is_error())
            diagnostic("cannot remove replaced output: " + removed.error());
    m_state.reset();  // the record goes with it: nothing hidden is left
}

void PlacedExport::withdraw() {
    if (!m_state)
        return;
    for (auto it = m_state->set_aside.rbegin(); it != m_state->set_aside.rend(); ++it)
        if (renameat2(it->dir->fd.get(), it->hidden.c_str(), it->dir->fd.get(), it->name.c_str(), RENAME_NOREPLACE) != 0)
            diagnostic("cannot restore replaced output " + lossy_utf8(it->shown) + "; it is kept as " +
                       lossy_utf8(in_dir(*it->dir, it->hidden)));
    for (auto it = m_state->pairs.rbegin(); it != m_state->pairs.rend(); ++it) {
        CopyPair &pair = *it;
        if (!pair.placed) {
            if (!pair.temporary.empty())
                ignore_failure(remove_path_at(pair.dir->fd.get(), pair.temporary, in_dir(*pair.dir, pair.temporary)),
                               "clean-up after a failure: the failure answered is the export's own");
            continue;
        }
        if (!pair.displaced.empty())
            restore_displaced(pair);
        else if (auto removed = remove_path_at(pair.dir->fd.get(), pair.name, pair.target); removed.is_error())
            diagnostic("cannot withdraw exported copy: " + removed.error());
    }
    sync_folders();
    m_state.reset();
}

Status export_output(const std::string &staged_path, const std::string &destination, std::string_view format,
                     bool overwrite, const std::vector<std::string> &protected_paths) {
    ExportFolder folder = TRY(destination_folder(destination));
    PlacedExport placed =
        TRY(place_export(staged_path, folder, file_name(destination).value_or(""), format, overwrite, {protected_paths, {}, {}}));
    placed.commit();
    return {};
}

}  // namespace vaxo
