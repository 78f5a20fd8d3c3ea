#pragma once
// Which host instances are live on a data directory. Each instance holds an exclusive lock on a
// file of its own, `instances/<id>.lock`, for as long as it lives; the kernel drops the lock when
// the process ends, however it ends. A job records the instance that runs it, so any instance can
// tell a job whose owner died from one that another live instance is running.
#include <string>
#include <vector>

#include "core/result.h"

namespace vaxo {

class InstanceLock {
public:
    // Creates this instance's lock file, locked before it becomes visible under its name.
    static Result<InstanceLock> take(const std::string &data_dir);

    InstanceLock(InstanceLock &&other) noexcept;
    InstanceLock &operator=(InstanceLock &&other) noexcept;
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;
    // Withdraws the lock file: a clean exit leaves nothing behind.
    ~InstanceLock();

    const std::string &id() const { return m_id; }

private:
    InstanceLock() = default;
    std::string m_path;
    std::string m_id;
    int m_fd = -1;
};

// Whether the instance with this id is live (holds its lock). A missing lock file means dead.
bool instance_is_live(const std::string &data_dir, const std::string &id);
// The ids of the other instances that are live now.
std::vector<std::string> other_live_instances(const std::string &data_dir, const std::string &self_id);
// Removes a dead instance's lock file (nothing happens while it is live).
void forget_instance(const std::string &data_dir, const std::string &id);

}  // namespace vaxo
