/*
 * Tracks which instances are alive on a data directory through one lock file per instance in its
 * instances folder. take draws a random hex id, creates and exclusively locks a hidden staging
 * file, and only then renames it to <id>.lock, so any lock file that appears under its name is
 * already held; withdraw removes it. Others probe with a non-blocking shared flock: a held lock
 * reads Live, no file or a lock taken reads Dead, and any other failure reads Unknown.
 * forget_instance and forget_dead_instances unlink only files whose exclusive lock they can take.
 */
#include "jobs/instance_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/encoding.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/paths.h"

namespace vaxo {

namespace {

constexpr const char *kSuffix = ".lock";

std::string locks_dir(const std::string &data_dir) { return join_path(data_dir, "instances"); }
std::string lock_path(const std::string &data_dir, const std::string &id) {
    return join_path(locks_dir(data_dir), id + kSuffix);
}

// An id is only ever our own hex text: anything else in the directory is not a lock of ours.
bool is_instance_id(const std::string &id) {
    // Only lowercase hex of 1 to 64 characters passes, so an id never brings a slash or a dot into
    // lock_path.
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

Result<InstanceLock> InstanceLock::take(const std::string &data_dir) {
    std::string dir = locks_dir(data_dir);
    if (auto made = create_directories(dir, kPrivateDirectoryMode); made.is_error())
        return in_context("create instance lock directory: ", made.failure());
    auto random = secure_random_bytes(16);
    if (random.is_error())
        return in_context("draw instance id: ", random.failure());
    std::string id = hex_lower(random->data(), random->size());
    std::string path = lock_path(data_dir, id);
    // The staging name starts with a dot and ends in .new, so listed_instances, which keeps only
    // names ending in .lock, never reports it.
    std::string staging = join_path(dir, "." + id + ".new");

    // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a symlink, so the
    // descriptor is always a file this call made.
    int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return make_error("create instance lock " + staging + ": " + os_message(errno));
    // The exclusive lock comes before the rename: once <id>.lock exists, a prober's LOCK_SH |
    // LOCK_NB fails with EWOULDBLOCK and it reads Live, never Dead. errno is saved first because
    // close and unlink may change it, and the staging file is removed on either failure.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(staging.c_str(), path.c_str()) != 0) {
        int error = errno;
        close(fd);
        unlink(staging.c_str());
        return make_error("take instance lock " + path + ": " + os_message(error));
    }
    InstanceLock lock;
    lock.m_path = std::move(path);
    lock.m_id = std::move(id);
    lock.m_fd = fd;
    return lock;
}

// m_fd starts at -1, so the assignment closes nothing of this new object.
InstanceLock::InstanceLock(InstanceLock &&other) noexcept { *this = std::move(other); }

InstanceLock &InstanceLock::operator=(InstanceLock &&other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_path = std::move(other.m_path);
        m_id = std::move(other.m_id);
        m_fd = other.m_fd;
        // With -1 left behind, the source's destructor finds nothing to withdraw.
        other.m_fd = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() { withdraw(); }

void InstanceLock::withdraw() {
    if (m_fd < 0)
        return;
    // Unlinked while still held: nobody can take the name's lock in between and judge it dead.
    unlink(m_path.c_str());
    close(m_fd);
    m_fd = -1;
}

namespace {

// Said once per instance and cause: the periodic pass asks again every few seconds.
void report_undecided(const std::string &id, const std::string &cause) {
    // Allocated once and never deleted, so no destructor runs for them at exit.
    static std::mutex *mutex = new std::mutex;
    static std::set<std::string> *told = new std::set<std::string>;
    std::lock_guard lock(*mutex);
    // The key joins id and cause with a newline; insert answers false for a pair already told, so
    // each pair is reported once per process.
    if (told->insert(id + '\n' + cause).second)
        diagnostic("cannot tell whether instance " + id + " is live (" + cause + "); its jobs are left alone");
}

}  // namespace

InstanceState instance_state(const std::string &data_dir, const std::string &id) {
    if (!is_instance_id(id))
        return InstanceState::Dead;  // no lock file can carry such a name
    std::string path = lock_path(data_dir, id);
    // Non-blocking: a pipe put at the name must not hold the pass.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        // ENOENT means the file was withdrawn or forgotten.
        if (error == ENOENT)
            return InstanceState::Dead;
        report_undecided(id, "open " + path + ": " + os_message(error));
        return InstanceState::Unknown;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        report_undecided(id, path + " is not a lock file");
        return InstanceState::Unknown;
    }
    InstanceState state = InstanceState::Dead;
    // A shared lock taken here is released by the close below. EWOULDBLOCK means a holder keeps it
    // exclusively; another prober's shared lock never blocks this one.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int error = errno;
        state = error == EWOULDBLOCK ? InstanceState::Live : InstanceState::Unknown;
        if (state == InstanceState::Unknown)
            report_undecided(id, "lock " + path + ": " + os_message(error));
    }
    close(fd);
    return state;
}

namespace {

// The ids named by the lock files in the directory.
Result<std::vector<std::string>> listed_instances(const std::string &data_dir) {
    std::vector<std::string> ids;
    DIR *dir = opendir(locks_dir(data_dir).c_str());
    if (!dir) {
        int error = errno;
        if (error == ENOENT)
            return ids;
        return make_error("list " + locks_dir(data_dir) + ": " + os_message(error));
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Names of five characters or fewer are skipped, so ".lock" alone gives no empty id;
        // "ab12.lock" gives "ab12".
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, kSuffix) != 0)
            continue;
        // Ids are not checked here; callers filter them.
        ids.push_back(name.substr(0, name.size() - 5));
    }
    closedir(dir);
    return ids;
}

}  // namespace

Result<std::vector<std::string>> other_live_instances(const std::string &data_dir, const std::string &self_id) {
    std::vector<std::string> live;
    // Unknown counts like Live: its owner cannot be shown to be gone.
    for (const std::string &id : TRY(listed_instances(data_dir)))
        if (id != self_id && is_instance_id(id) && instance_state(data_dir, id) != InstanceState::Dead)
            live.push_back(id);
    return live;
}

void forget_instance(const std::string &data_dir, const std::string &id) {
    if (!is_instance_id(id))
        return;
    std::string path = lock_path(data_dir, id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    // The exclusive lock fails while the owner holds it or a prober briefly holds a shared one;
    // the file then stays until a later call.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0)
        unlink(path.c_str());
    close(fd);
}

void forget_dead_instances(const std::string &data_dir, const std::string &self_id) {
    auto ids = listed_instances(data_dir);
    if (ids.is_error())
        return;
    for (const std::string &id : ids.value())
        if (id != self_id)
            forget_instance(data_dir, id);
}

}  // namespace vaxo
