#include "jobs/deferred_removal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/paths.h"
#include "core/thread_names.h"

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

// Tries to remove up to `budget` entries of the tree at path, depth first, a link as a link;
// answers what is left of the budget. Counts what went, and keeps the cause of a failure.
struct Removed {
    size_t entries = 0;
    int error = 0;
};
size_t remove_some(const std::string &path, size_t budget, Removed &removed) {
    struct stat st {};
    if (budget == 0 || lstat(path.c_str(), &st) != 0)
        return budget;  // gone already (another instance empties the folder as well)
    if (S_ISDIR(st.st_mode)) {
        for (const std::string &entry : entries_of(path)) {
            budget = remove_some(entry, budget, removed);
            if (budget == 0)
                return 0;
        }
        if (rmdir(path.c_str()) == 0 || errno == ENOENT)
            ++removed.entries;
        else
            removed.error = errno;
        return budget - 1;
    }
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        ++removed.entries;
    else
        removed.error = errno;
    return budget - 1;
}

}  // namespace

std::string removal_folder(const std::string &data_dir) { return join_path(data_dir, "removing"); }

DeferredRemoval::DeferredRemoval(std::string folder, std::function<void()> after_batch)
    : m_folder(std::move(folder)), m_after_batch(std::move(after_batch)) {}

DeferredRemoval::~DeferredRemoval() { stop(); }

void DeferredRemoval::start() {
    ignore_failure(create_directories(m_folder, kPrivateDirectoryMode), "a tree that cannot be moved in is removed where it is");
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable() || m_stopping)
        return;
    m_thread = std::thread([this] {
        name_this_thread("vaxo-removal");
        run();
    });
}

void DeferredRemoval::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DeferredRemoval::discard(const std::string &path) {
    std::string name = file_name(path).value_or("tree");
    std::string moved;
    {
        std::lock_guard lock(m_mutex);
        moved = join_path(m_folder, std::to_string(getpid()) + "-" + std::to_string(++m_discarded) + "-" + name);
    }
    if (rename(path.c_str(), moved.c_str()) != 0) {
        if (errno == ENOENT && file_kind_no_follow(path) == FileKind::Missing)
            return;
        std::lock_guard lock(m_mutex);
        m_in_place.push_back(path);
    }
    nudge();
}

void DeferredRemoval::nudge() {
    {
        std::lock_guard lock(m_mutex);
        m_nudged = true;
    }
    m_wake.notify_all();
}

bool DeferredRemoval::wait_until_empty(std::chrono::milliseconds limit) {
    nudge();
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
    while (true) {
        std::string tree;
        {
            std::unique_lock lock(m_mutex);
            if (m_stopping)
                return;
            m_busy = true;
        }
        tree = next_tree();
        if (tree.empty()) {
            std::unique_lock lock(m_mutex);
            m_busy = false;
            m_emptied.notify_all();
            // A discard wakes the thread; so does a look now and then at what another instance
            // moved into the folder.
            m_wake.wait_for(lock, std::chrono::seconds(30), [&] { return m_stopping || m_nudged; });
            m_nudged = false;
            continue;
        }
        Removed removed;
        remove_some(tree, kBatchEntries, removed);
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
            diagnostic("cannot remove " + tree + ": " + os_message(removed.error));
        if (m_after_batch)
            m_after_batch();
    }
}

}  // namespace vaxo
