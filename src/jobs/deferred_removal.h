#pragma once
// Trees of the job workspace removed on a thread of their own, never on a caller's (a command,
// a job's worker, a database write): a caller moves a tree into the removal folder, one rename
// that takes no time whatever the tree holds, and the thread removes what the folder holds a
// bounded batch of entries at a time. What a killed process left in the folder is removed by the
// next start; a tree that cannot be moved there (another file system) is removed where it is.
// The removal never leaves the file system of the tree it was given: a mount point inside a tree
// (a user's folder bound into an attempt's output) is left with all it shows, as are the folders
// that hold it, and the one line written for what stays says so.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/service_thread.h"

namespace vaxo {

class DeferredRemoval {
public:
    // `after_batch` is called on the thread after each batch (tests stop the process there).
    explicit DeferredRemoval(std::string folder, std::function<void()> after_batch = {});
    ~DeferredRemoval();
    DeferredRemoval(const DeferredRemoval &) = delete;
    DeferredRemoval &operator=(const DeferredRemoval &) = delete;

    // Starts the thread, which first removes what the folder holds already.
    void start();
    // Ends the thread between two batches and waits for it; what is left stays for a later start.
    void stop();

    // Takes the tree away from its place at once and has the thread remove it. A path that does
    // not exist is no error.
    void discard(const std::string &path);
    // Waits until nothing is left to remove (up to the limit); whether so.
    bool wait_until_empty(std::chrono::milliseconds limit);

    const std::string &folder() const { return m_folder; }

private:
    void run();
    // The next tree to remove, or none.
    std::string next_tree();

    std::string m_folder;
    std::function<void()> m_after_batch;
    std::mutex m_mutex;
    std::condition_variable m_emptied;
    std::vector<std::string> m_in_place;  // trees that could not be moved into the folder
    std::set<std::string> m_given_up;     // entries that cannot be removed (said once)
    uint64_t m_discarded = 0;
    bool m_busy = false;
    ServiceThread m_thread;  // last: it ends before what it uses goes
};

// The removal folder of a data directory.
std::string removal_folder(const std::string &data_dir);

// Removes what the removal folder holds now, on the calling thread (a start on a full disk frees
// the space of the host's own leftovers before it opens the store); answers whether it is empty.
bool clear_removal_folder(const std::string &folder);

}  // namespace vaxo
