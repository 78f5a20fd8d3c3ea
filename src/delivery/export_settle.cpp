#include "delivery/export_settle.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "delivery/export_journal.h"
#include "delivery/export_marks.h"

namespace vaxo {

namespace {

// How a kept entry is named beside its target: the user's own file that stood there, or an
// entry the settling cannot tell (a record cut short, a copy someone changed under its hidden name).
constexpr const char *kOriginalLabel = "原文件";
constexpr const char *kUnknownLabel = "恢复";

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_hidden_name(const std::string &name) { return name.rfind(kExportTemporaryPrefix, 0) == 0; }

bool is_export_temporary(const std::string &path) {
    auto name = file_name(path);
    return path.size() > 1 && path[0] == '/' && name && is_hidden_name(*name);
}

// Whether the folder open now is the one a record names: by its birth where the record knows it,
// by device and inode alone for a record of an older version.
bool is_recorded_folder(const FileMark &recorded, const FileMark &now) {
    if (recorded.birth || recorded.generation)
        return same_object(recorded, now);
    return recorded.device == now.device && recorded.inode == now.inode;
}

// A folder of the user's that a record names, open now.
struct Folder {
    UniqueFd fd;
    std::string path;  // where it is now
    std::string recorded_path;
    bool touched = false;  // something in it changed: flushed before its records go
};

// The folder the record names: at its path, or moved beside itself (renamed in its parent).
std::shared_ptr<Folder> find_folder(const std::string &path, const FileMark &mark) {
    auto opened = [&](const std::string &at) -> std::shared_ptr<Folder> {
        UniqueFd fd(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        auto now = fd.ok() ? mark_of(fd.get()) : std::nullopt;
        if (!now || !is_recorded_folder(mark, *now))
            return nullptr;
        auto folder = std::make_shared<Folder>();
        folder->fd = std::move(fd);
        folder->path = at;
        folder->recorded_path = path;
        return folder;
    };
    if (auto found = opened(path))
        return found;
    const std::string parent = parent_dir(path);
    if (parent == path)
        return nullptr;
    UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.ok())
        return nullptr;
    DIR *listing = fdopendir(dup(parent_fd.get()));
    if (!listing)
        return nullptr;
    std::shared_ptr<Folder> found;
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
            continue;
        auto now = mark_at(parent_fd.get(), name);
        if (now && now->kind == 'd' && is_recorded_folder(mark, *now) && (found = opened(join_path(parent, name))))
            break;
    }
    closedir(listing);
    return found;
}

// One record of an export that ended without clearing it.
struct Loaded {
    std::string path;
    UniqueFd fd;
    ExportRecord record;
    bool logged = false;
    bool settled = true;  // every step that had something to do did it
    bool keep = false;    // kept for a later start
    std::vector<std::shared_ptr<Folder>> folders;
};

// One placement of a record, in the folder it names.
struct Place {
    Loaded *loaded = nullptr;
    const RecordedPlacement *entry = nullptr;
    std::shared_ptr<Folder> folder;
    std::string name;    // the target's name in the folder
    std::string hidden;  // the hidden name in the folder
    const TreeMarks *contents = nullptr;
    bool done = false;
};

class Settling {
public:
    SettledExports result;

    // Settles every placement made to one target, from any record.
    void target(std::vector<Place *> &places) {
        Folder &folder = *places.front()->folder;
        const std::string &name = places.front()->name;
        // Copies that never moved: still under their own hidden names, not at the target.
        for (Place *place : places) {
            auto hidden = mark_at(folder.fd.get(), place->hidden);
            auto standing = mark_at(folder.fd.get(), name);
            if (!place->entry->copy || !hidden || !same_object(*place->entry->copy, *hidden) ||
                (standing && same_object(*place->entry->copy, *standing)))
                continue;
            place->done = true;
            if (copy_unchanged(*place, place->hidden))
                remove(*place, place->hidden);
            else
                keep(*place, place->hidden, kUnknownLabel);
        }
        // The copies at the target, newest first: each stands on what it replaced.
        while (auto standing = mark_at(folder.fd.get(), name)) {
            Place *place = holder(places, *standing, nullptr);
            if (!place)
                break;
            place->done = true;
            if (place->loaded->logged) {
                below(places, *place, true);  // the export stands: what it replaced goes
                break;
            }
            if (!copy_unchanged(*place, name)) {
                below(places, *place, false);  // the user changed the copy: it is theirs now
                break;
            }
            if (!mark_at(folder.fd.get(), place->hidden)) {
                // It replaced nothing; or what it replaced is not where it was left, and the copy
                // stays rather than leave nothing.
                if (!place->entry->displaced)
                    remove(*place, name);
                break;
            }
            if (!undo(*place))
                break;
        }
        // What is left stands on a target the user replaced or emptied.
        for (Place *place : places) {
            if (place->done)
                continue;
            place->done = true;
            below(places, *place, false);
        }
    }

    // Entries an export set aside (old companions the new set had no counterpart for).
    void set_aside(Loaded &loaded, const RecordedSetAside &entry, const std::shared_ptr<Folder> &folder) {
        auto name = file_name(entry.original);
        auto hidden = file_name(entry.hidden);
        if (!name || !hidden || !is_hidden_name(*hidden) || parent_dir(entry.original) != parent_dir(entry.hidden))
            return;
        auto there = mark_at(folder->fd.get(), *hidden);
        if (!there)
            return;
        Place place{&loaded, nullptr, folder, *name, *hidden, nullptr, true};
        const bool original = entry.mark && same_object(*entry.mark, *there);
        if (loaded.logged && original)
            remove(place, *hidden);
        else if (!mark_at(folder->fd.get(), *name))
            put_back(place, *hidden, loaded.logged);
        else
            keep(place, *hidden, original || !entry.mark ? kOriginalLabel : kUnknownLabel);
    }

    // A temporary copy no placement names: the export was killed while it copied. It is looked
    // for in the folder it was made in, wherever that is now.
    void temporary(Loaded &loaded, const RecordedTemporary &entry, const std::shared_ptr<Folder> &folder) {
        auto name = file_name(entry.path);
        if (!name || !is_hidden_name(*name))
            return;
        if (folder) {
            if (!mark_at(folder->fd.get(), *name))
                return;
            Place place{&loaded, nullptr, folder, *name, *name, nullptr, true};
            remove(place, *name);
            return;
        }
        struct stat st;
        if (!is_export_temporary(entry.path) || lstat(entry.path.c_str(), &st) != 0)
            return;
        if (auto gone = remove_path(entry.path); gone.ok())
            ++result.changed;
        else
            failed(loaded, "cannot remove abandoned export copy: " + gone.error());
    }

    // A record cut short: nothing it names is removed or moved back; each hidden entry it names
    // gets a visible name beside the target it was for.
    void cut_short(Loaded &loaded) {
        std::vector<std::string> targets;
        for (const std::string &path : loaded.record.named)
            if (auto name = file_name(path); name && !is_hidden_name(*name))
                targets.push_back(path);
        std::set<std::string> seen;
        for (const std::string &path : loaded.record.named) {
            auto name = file_name(path);
            if (!is_export_temporary(path) || !seen.insert(path).second || file_kind_no_follow(path) == FileKind::Missing)
                continue;
            std::string beside = name->substr(1);
            for (const std::string &target : targets)
                if (parent_dir(target) == parent_dir(path)) {
                    beside = *file_name(target);
                    break;
                }
            auto folder = std::make_shared<Folder>();
            folder->fd.reset(open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            folder->path = folder->recorded_path = parent_dir(path);
            if (!folder->fd.ok()) {
                failed(loaded, "cannot settle an export: " + lossy_utf8(folder->path) + ": " + os_message(errno));
                continue;
            }
            loaded.folders.push_back(folder);
            Place place{&loaded, nullptr, folder, beside, *name, nullptr, true};
            keep(place, *name, kUnknownLabel, "an export that did not finish left a record that could not be read whole; nothing was removed, and ");
        }
    }

    void failed(Loaded &loaded, const std::string &text) {
        diagnostic(text);
        loaded.settled = false;
    }

private:
    // The place whose copy `mark` is (not yet done, not `except`); one whose hidden entry is there
    // first, as two placements of one copy name it before and after it was moved aside.
    static Place *holder(std::vector<Place *> &places, const FileMark &mark, const Place *except) {
        Place *found = nullptr;
        for (Place *place : places) {
            if (place->done || place == except || !place->entry->copy || !same_object(*place->entry->copy, mark))
                continue;
            if (!found || (!mark_at(found->folder->fd.get(), found->hidden) && mark_at(place->folder->fd.get(), place->hidden)))
                found = place;
        }
        return found;
    }

    // Whether what stands at `name` is the place's copy as the export made it: the same object,
    // the same size and content time, and for a folder exactly the entries the export put there,
    // each unchanged.
    static bool copy_unchanged(const Place &place, const std::string &name) {
        const int dir = place.folder->fd.get();
        auto now = mark_at(dir, name);
        if (!place.entry->copy || !now || !unchanged(*place.entry->copy, *now))
            return false;
        if (now->kind != 'd')
            return true;
        if (!place.contents)
            return false;
        auto entries = tree_marks_at(dir, name);
        if (entries.is_error() || entries->size() != place.contents->size())
            return false;
        for (const auto &[relative, mark] : *place.contents) {
            auto found = entries->find(relative);
            if (found == entries->end() || !unchanged(mark, found->second))
                return false;
        }
        return true;
    }

    // Whether `mark` is an entry one of the exports to this target replaced.
    static bool replaced_by_export(const std::vector<Place *> &places, const FileMark &mark) {
        for (const Place *place : places)
            if (place->entry->displaced && same_object(*place->entry->displaced, mark))
                return true;
        return false;
    }

    // What lies under `from`'s hidden name, down the chain of exports each of which replaced the
    // one before: when the export above stands in the log (`superseded`), each copy below goes
    // with the entry the first one replaced; otherwise only copies of exports not in the log go,
    // and the user's original goes back in place when that is free, else beside it.
    void below(std::vector<Place *> &places, Place &from, bool superseded) {
        Place *above = &from;
        while (auto there = mark_at(above->folder->fd.get(), above->hidden)) {
            if (Place *copy = holder(places, *there, above)) {
                copy->done = true;
                if (copy_unchanged(*copy, above->hidden) && (superseded || !copy->loaded->logged))
                    remove(*above, above->hidden);
                else
                    keep(*above, above->hidden, kUnknownLabel);
                above = copy;
                continue;
            }
            if (superseded && replaced_by_export(places, *there))
                remove(*above, above->hidden);
            else if (!superseded && !mark_at(above->folder->fd.get(), above->name))
                put_back(*above, above->hidden, from.loaded->logged);
            else
                keep(*above, above->hidden, kOriginalLabel);  // what stood at the target
            return;
        }
    }

    // Puts what the place's copy replaced back at the target and removes the copy (unchanged).
    bool undo(Place &place) {
        const int dir = place.folder->fd.get();
        place.folder->touched = true;
        if (renameat2(dir, place.hidden.c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) == 0) {
            ++result.changed;
            return remove(place, place.hidden);  // the copy, now under the hidden name
        }
        if (errno != EINVAL && errno != ENOSYS) {
            failed(*place.loaded, "put back replaced output " + shown(place, place.name) + ": " + os_message(errno));
            return false;
        }
        // No exchange on this file system: the copy goes first, then the old entry takes its place.
        return remove(place, place.name) && put_back(place, place.hidden, false);
    }

    bool remove(Place &place, const std::string &name) {
        place.folder->touched = true;
        if (auto gone = remove_path_at(place.folder->fd.get(), name, shown(place, name)); gone.is_error()) {
            failed(*place.loaded, "cannot settle abandoned export: " + gone.error());
            return false;
        }
        ++result.changed;
        return true;
    }

    // Moves the hidden entry back to the target, which is free.
    bool put_back(Place &place, const std::string &hidden, bool tell) {
        const int dir = place.folder->fd.get();
        place.folder->touched = true;
        if (renameat2(dir, hidden.c_str(), dir, place.name.c_str(), RENAME_NOREPLACE) != 0 &&
            ((errno != EINVAL && errno != ENOSYS) || mark_at(dir, place.name) ||
             renameat(dir, hidden.c_str(), dir, place.name.c_str()) != 0)) {
            failed(*place.loaded, "put back replaced output " + shown(place, place.name) + ": " + os_message(errno));
            return false;
        }
        ++result.changed;
        if (tell)
            told("the file that stood at " + shown(place, place.name) +
                 " before an export that did not finish is back in its place, as the export's copy was no longer there");
        return true;
    }

    // Gives the hidden entry a visible name beside the target, one that is free, and tells.
    void keep(Place &place, const std::string &hidden, const char *label,
              const std::string &lead = "") {
        const int dir = place.folder->fd.get();
        place.folder->touched = true;
        for (int number = 1; number < 1000; ++number) {
            std::string visible = kept_name(place.name, label, number);
            int moved = renameat2(dir, hidden.c_str(), dir, visible.c_str(), RENAME_NOREPLACE);
            if (moved != 0 && (errno == EINVAL || errno == ENOSYS) && !mark_at(dir, visible))
                moved = renameat(dir, hidden.c_str(), dir, visible.c_str());
            if (moved == 0) {
                ++result.changed;
                const std::string from = join_path(place.folder->path, hidden);
                if (!lead.empty())
                    told(lead + lossy_utf8(from) + " is now " + shown(place, visible));
                else if (label == std::string(kOriginalLabel))
                    told("the file that stood at " + shown(place, place.name) +
                         " before an export that did not finish is kept as " + shown(place, visible));
                else
                    told("an export that did not finish left " + lossy_utf8(from) + ", which is kept as " +
                         shown(place, visible));
                return;
            }
            if (errno != EEXIST && errno != ENOTEMPTY)
                break;
        }
        failed(*place.loaded, "cannot keep " + shown(place, hidden) + " under a visible name: " + os_message(errno));
    }

    void told(const std::string &line) {
        diagnostic(line);
        result.kept.push_back(line);
    }

    static std::string shown(const Place &place, const std::string &name) {
        return lossy_utf8(join_path(place.folder->path, name));
    }
};

std::vector<std::string> record_files(const std::string &directory) {
    std::vector<std::string> records;
    if (DIR *dir = opendir(directory.c_str())) {
        while (dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (ends_with(name, kExportRecordSuffix))
                records.push_back(join_path(directory, name));
        }
        closedir(dir);
    }
    std::sort(records.begin(), records.end());
    return records;
}

// The record at `path` when no running export holds it.
std::unique_ptr<Loaded> load(const std::string &path) {
    auto loaded = std::make_unique<Loaded>();
    loaded->path = path;
    loaded->fd.reset(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!loaded->fd.ok())
        return nullptr;
    // A live export holds its record's lock; one that ended cleanly has unlinked it.
    struct stat held, linked;
    if (flock(loaded->fd.get(), LOCK_EX | LOCK_NB) != 0 || fstat(loaded->fd.get(), &held) != 0 ||
        lstat(path.c_str(), &linked) != 0 || held.st_ino != linked.st_ino || held.st_dev != linked.st_dev)
        return nullptr;
    loaded->record = read_export_record(loaded->fd.get());
    return loaded;
}

// The folder of an entry (target and hidden name side by side) when it can be found; a record
// whose folder cannot be found is kept, and its user told once.
std::shared_ptr<Folder> folder_of(Loaded &loaded, const std::string &target, const std::string &hidden,
                                  const FileMark &mark, std::map<std::string, std::shared_ptr<Folder>> &found,
                                  Settling &settling, bool holds_the_users = true) {
    auto target_name = file_name(target);
    auto hidden_name = file_name(hidden);
    if (!target_name || !hidden_name || !is_hidden_name(*hidden_name) || parent_dir(target) != parent_dir(hidden))
        return nullptr;  // not a record of ours
    const std::string path = parent_dir(target);
    auto key = path + '\0' + std::to_string(mark.device) + ":" + std::to_string(mark.inode);
    auto known = found.find(key);
    std::shared_ptr<Folder> folder = known != found.end() ? known->second : find_folder(path, mark);
    found[key] = folder;
    if (!folder && !holds_the_users)
        return nullptr;  // a partial copy, gone with its folder or left in it
    if (!folder) {
        if (!loaded.keep && !loaded.record.told)
            settling.result.kept.push_back("an export to " + lossy_utf8(target) +
                                           " did not finish, and the folder it wrote into is no longer at " +
                                           lossy_utf8(path) + "; what stood at " + *target_name +
                                           " may be kept in that folder as " + lossy_utf8(*hidden_name));
        loaded.keep = true;
        return nullptr;
    }
    loaded.folders.push_back(folder);
    return folder;
}

}  // namespace

std::string kept_name(const std::string &name, const std::string &label, int number) {
    std::string tag = " (" + label + (number > 1 ? " " + std::to_string(number) : "") + ")";
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + tag;
    return name.substr(0, dot) + tag + name.substr(dot);
}

SettledExports settle_abandoned_exports(const std::string &directory, const ExportRecordedCheck &recorded) {
    Settling settling;
    std::vector<std::unique_ptr<Loaded>> records;
    for (const std::string &path : record_files(directory)) {
        auto loaded = load(path);
        if (!loaded)
            continue;
        if (!loaded->record.whole) {
            settling.cut_short(*loaded);
            records.push_back(std::move(loaded));
            continue;
        }
        std::optional<bool> done =
            loaded->record.export_id.empty() ? std::optional<bool>(false) : recorded(loaded->record.export_id);
        if (!done) {
            diagnostic("an unfinished export is settled at a later start: its log cannot be read now");
            continue;
        }
        loaded->logged = *done;
        records.push_back(std::move(loaded));
    }

    // Every placement, by the target it was made to: exports to one target are settled together.
    std::map<std::string, std::shared_ptr<Folder>> folders;
    std::vector<std::unique_ptr<Place>> places;
    std::map<std::pair<std::pair<dev_t, ino_t>, std::string>, std::vector<Place *>> by_target;
    for (auto &loaded : records) {
        if (!loaded->record.whole)
            continue;
        const ExportRecord &record = loaded->record;
        for (const RecordedPlacement &entry : record.placements) {
            auto folder = folder_of(*loaded, entry.target, entry.hidden, entry.folder, folders, settling);
            if (!folder)
                continue;
            auto place = std::make_unique<Place>();
            place->loaded = loaded.get();
            place->entry = &entry;
            place->folder = folder;
            place->name = *file_name(entry.target);
            place->hidden = *file_name(entry.hidden);
            // A folder copy's entries, recorded under the temporary name it was copied to.
            for (const RecordedPlacement &other : record.placements)
                if (auto contents = record.contents.find(other.hidden);
                    contents != record.contents.end() && entry.copy && other.copy && same_object(*entry.copy, *other.copy))
                    place->contents = &contents->second;
            auto identity = mark_of(folder->fd.get());
            by_target[{{identity ? identity->device : 0, identity ? identity->inode : 0}, place->name}].push_back(place.get());
            places.push_back(std::move(place));
        }
    }
    for (auto &[target, placed] : by_target)
        settling.target(placed);

    for (auto &loaded : records) {
        if (!loaded->record.whole)
            continue;
        const ExportRecord &record = loaded->record;
        for (auto it = record.set_aside.rbegin(); it != record.set_aside.rend(); ++it)
            if (auto folder = folder_of(*loaded, it->original, it->hidden, it->folder, folders, settling))
                settling.set_aside(*loaded, *it, folder);
        for (const RecordedTemporary &temporary : record.temporaries) {
            bool placed = false;  // a copy's temporary name holds the replaced entry after an exchange
            for (const RecordedPlacement &entry : record.placements)
                placed = placed || entry.hidden == temporary.path;
            if (placed)
                continue;
            std::shared_ptr<Folder> folder;
            if (temporary.folder && !(folder = folder_of(*loaded, temporary.path, temporary.path, *temporary.folder,
                                                         folders, settling, false)))
                continue;
            settling.temporary(*loaded, temporary, folder);
        }
    }

    // What the settling changed is on the disk before the records that named it go.
    std::set<Folder *> flushed;
    for (auto &loaded : records)
        for (const auto &folder : loaded->folders)
            if (folder->touched && flushed.insert(folder.get()).second)
                (void)fsync(folder->fd.get());
    for (auto &loaded : records) {
        if (loaded->keep) {
            if (!loaded->record.told)
                note_record_told(loaded->fd.get());
        } else if (loaded->settled) {
            unlink(loaded->path.c_str());
        }
    }
    return settling.result;
}

}  // namespace vaxo
