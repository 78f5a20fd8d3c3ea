#include "jobs/deferred_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/files.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace vaxo {

namespace {

// At most this many entries go between two looks at whether the thread is to stop.
constexpr size_t kBatchEntries = 256;

std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> entries;
    if (DIR *handle = opendir(dir.c_str())) {
        while (dirent *entry = readdir(handle)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                entries.push_back(join_path(dir, name));
        }
        closedir(handle);
    }
    return entries;
}

// The names in the open directory `dir`.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    int listing_fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0)
        return names;
    DIR *listing = fdopendir(listing_fd);
    if (!listing) {
        close(listing_fd);
        return names;
    }
    rewinddir(listing);
    while (dirent *entry = readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    closedir(listing);
    return names;
}

// The file system a tree lies on: its device and, where the kernel tells it, its mount. A bind
// mount of another folder of the same disk has the same device but a mount of its own.
struct Home {
    dev_t device = 0;
    std::optional<uint64_t> mount;
};

// An entry as it is, a link not followed and nothing mounted on demand; none when it is gone.
std::optional<struct statx> look_at(int dir, const char *name, int &error) {
    struct statx st {};
    if (statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    return st;
}

Home home_of(const struct statx &st) {
    Home home{makedev(st.stx_dev_major, st.stx_dev_minor), std::nullopt};
    if (st.stx_mask & STATX_MNT_ID)
        home.mount = st.stx_mnt_id;
    return home;
}

// Whether the entry is a mount point or lies on another file system than the tree's.
bool leaves_home(const struct statx &st, const Home &home) {
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != home.device)
        return true;
    if (home.mount && (st.stx_mask & STATX_MNT_ID) && st.stx_mnt_id != *home.mount)
        return true;
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// One batch of a tree's removal: what is left of its budget, what went, and why something was
// left (a mount point is named as the cause before any folder that stays because it holds one).
struct Removed {
    size_t budget = 0;
    size_t entries = 0;
    int error = 0;
    std::string where;  // the entry the cause is about
    bool mount_met = false;

    void left(int code, const std::string &path, bool mount) {
        if (mount_met || (error != 0 && !mount))
            return;
        error = code;
        where = path;
        mount_met = mount;
    }
};

void remove_entry(int parent, const std::string &name, const std::string &path, const Home &home, Removed &removed);

// The entries of the folder open as `dir`, depth first, until the budget is spent.
void remove_contents(int dir, const std::string &path, const Home &home, Removed &removed) {
    for (const std::string &name : names_in(dir)) {
        if (removed.budget == 0)
            return;
        remove_entry(dir, name, join_path(path, name), home, removed);
    }
}

// Removes the entry `name` of the open folder `parent` (a link as a link, a folder with what it
// holds) within the budget. Nothing on another file system is entered or removed: a mount point
// stays with whatever it shows, and so do the folders that hold it.
void remove_entry(int parent, const std::string &name, const std::string &path, const Home &home, Removed &removed) {
    int error = 0;
    auto st = look_at(parent, name.c_str(), error);
    if (!st) {
        if (error != ENOENT)  // gone already: another instance empties the folder as well
            removed.left(error, path, false);
        return;
    }
    if (leaves_home(*st, home)) {
        removed.left(EBUSY, path, true);
        return;
    }
    int flags = 0;
    if (S_ISDIR(st->stx_mode)) {
        UniqueFd dir(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.ok()) {
            if (errno != ENOENT)
                removed.left(errno, path, false);
            return;
        }
        // The folder opened must be the one looked at: one swapped in since is left for the next look.
        struct statx opened {};
        if (statx(dir.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &opened) != 0 || opened.stx_ino != st->stx_ino ||
            leaves_home(opened, home))
            return;
        remove_contents(dir.get(), path, home, removed);
        if (removed.budget == 0)
            return;
        flags = AT_REMOVEDIR;
    }
    if (unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT)
        ++removed.entries;
    else
        removed.left(errno, path, false);
    --removed.budget;
}

// Tries to remove up to `budget` entries of the tree at `path`, depth first. The tree's file
// system is that of the folder holding it: a tree that is itself a mount point is left whole.
Removed remove_some(const std::string &path, size_t budget) {
    Removed removed;
    removed.budget = budget;
    auto name = file_name(path);
    UniqueFd parent(open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int error = 0;
    auto holder = parent.ok() ? look_at(parent.get(), ".", error) : std::nullopt;
    if (!name || !holder) {
        removed.left(parent.ok() ? error : errno, path, false);
        return removed;
    }
    remove_entry(parent.get(), *name, path, home_of(*holder), removed);
    return removed;
}

// Why a tree stays, for the one line that says so.
std::string why_left(const std::string &tree, const Removed &removed) {
    if (removed.mount_met)
        return "left " + tree + " in place: " + removed.where + " is a mount point, and nothing of another file " +
               "system is removed (" + os_message(EBUSY) + ")";
    std::string where = removed.where.empty() || removed.where == tree ? "" : " (at " + removed.where + ")";
    return "cannot remove " + tree + ": " + os_message(removed.error) + where;
}

}  // namespace

std::string removal_folder(const std::string &data_dir) { return join_path(data_dir, "removing"); }

bool clear_removal_folder(const std::string &folder) {
    bool emptied = true;
    for (const std::string &tree : entries_of(folder)) {
        Removed removed = remove_some(tree, std::numeric_limits<size_t>::max());
        if (file_kind_no_follow(tree) != FileKind::Missing) {
            emptied = false;
            diagnostic(why_left(tree, removed));
        }
    }
    return emptied;
}

DeferredRemoval::DeferredRemoval(std::string folder, std::function<void()> after_batch)
    : m_folder(std::move(folder)), m_after_batch(std::move(after_batch)) {}

DeferredRemoval::~DeferredRemoval() { stop(); }

void DeferredRemoval::start() {
    ignore_failure(create_directories(m_folder, kPrivateDirectoryMode), "a tree that cannot be moved in is removed where it is");
    m_thread.start("vaxo-removal", [this] { run(); });
}

void DeferredRemoval::stop() { m_thread.stop(); }

void DeferredRemoval::discard(const std::string &path) {
    std::string name = file_name(path).value_or("tree");
    // A name a killed process with the same number left there is never replaced: another is taken.
    bool moved = false;
    int error = 0;
    for (int tries = 0; tries < 8 && !moved; ++tries) {
        std::string place;
        {
            std::lock_guard lock(m_mutex);
            place = join_path(m_folder, std::to_string(getpid()) + "-" + std::to_string(++m_discarded) + "-" + name);
        }
        moved = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, place.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && errno == EINVAL)  // a file system that cannot refuse to replace
            moved = rename(path.c_str(), place.c_str()) == 0;
        error = moved ? 0 : errno;
        if (!moved && error != EEXIST && error != ENOTEMPTY)
            break;
    }
    if (!moved) {
        if (error == ENOENT && file_kind_no_follow(path) == FileKind::Missing)
            return;
        std::lock_guard lock(m_mutex);
        m_in_place.push_back(path);
    }
    m_thread.nudge();
}

bool DeferredRemoval::wait_until_empty(std::chrono::milliseconds limit) {
    m_thread.nudge();
    std::unique_lock lock(m_mutex);
    return m_emptied.wait_for(lock, limit, [&] {
        if (m_busy || !m_in_place.empty())
            return false;
        for (const std::string &entry : entries_of(m_folder))
            if (!m_given_up.count(entry))
                return false;
        return true;
    });
}

std::string DeferredRemoval::next_tree() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_in_place.empty())
            return m_in_place.front();
    }
    for (const std::string &entry : entries_of(m_folder)) {
        std::lock_guard lock(m_mutex);
        if (!m_given_up.count(entry))
            return entry;
    }
    return {};
}

void DeferredRemoval::run() {
    while (!m_thread.stopping()) {
        {
            std::lock_guard lock(m_mutex);
            m_busy = true;
        }
        std::string tree = next_tree();
        if (tree.empty()) {
            {
                std::lock_guard lock(m_mutex);
                m_busy = false;
                m_emptied.notify_all();
            }
            // A discard wakes the thread; so does a look now and then at what another instance
            // moved into the folder.
            m_thread.wait(std::chrono::seconds(30));
            continue;
        }
        Removed removed = remove_some(tree, kBatchEntries);
        bool gone = file_kind_no_follow(tree) == FileKind::Missing;
        // A batch that removed nothing of a tree that stays: it is left for a later start.
        bool stuck = !gone && removed.entries == 0;
        {
            std::lock_guard lock(m_mutex);
            if ((gone || stuck) && !m_in_place.empty() && m_in_place.front() == tree)
                m_in_place.erase(m_in_place.begin());
            else if (stuck)
                m_given_up.insert(tree);
        }
        if (stuck)
            diagnostic(why_left(tree, removed));
        if (m_after_batch)
            m_after_batch();
    }
}

}  // namespace vaxo
