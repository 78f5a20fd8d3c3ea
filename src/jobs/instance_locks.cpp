#include "jobs/instance_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    if (auto made = create_directories(dir); made.is_error())
        return make_error("create instance lock directory: " + made.error());
    auto random = secure_random_bytes(16);
    if (random.is_error())
        return make_error("draw instance id: " + random.error());
    std::string id = hex_lower(random->data(), random->size());
    std::string path = lock_path(data_dir, id);
    std::string staging = join_path(dir, "." + id + ".new");

    int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return make_error("create instance lock " + staging + ": " + os_message(errno));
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

InstanceLock::InstanceLock(InstanceLock &&other) noexcept { *this = std::move(other); }

InstanceLock &InstanceLock::operator=(InstanceLock &&other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            close(m_fd);
        m_path = std::move(other.m_path);
        m_id = std::move(other.m_id);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (m_fd < 0)
        return;
    unlink(m_path.c_str());
    close(m_fd);
}

bool instance_is_live(const std::string &data_dir, const std::string &id) {
    if (!is_instance_id(id))
        return false;
    int fd = ::open(lock_path(data_dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool live = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return live;
}

std::vector<std::string> other_live_instances(const std::string &data_dir, const std::string &self_id) {
    std::vector<std::string> live;
    DIR *dir = opendir(locks_dir(data_dir).c_str());
    if (!dir)
        return live;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, kSuffix) != 0)
            continue;
        std::string id = name.substr(0, name.size() - 5);
        if (id != self_id && instance_is_live(data_dir, id))
            live.push_back(id);
    }
    closedir(dir);
    return live;
}

void forget_instance(const std::string &data_dir, const std::string &id) {
    if (!is_instance_id(id))
        return;
    std::string path = lock_path(data_dir, id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        unlink(path.c_str());
    close(fd);
}

}  // namespace vaxo
