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
    // The same before the object goes (a process that ends without running destructors). From
    // then on this instance counts as dead to the others.
    void withdraw();

    const std::string &id() const { return m_id; }

private:
    InstanceLock() = default;
    std::string m_path;
    std::string m_id;
    int m_fd = -1;
};

enum class InstanceState { Live, Dead, Unknown };
// Dead only when its lock could be taken, or when it has no lock file at all (its owner withdrew
// it at a clean exit, or a survivor did once the owner's jobs were recovered). Any other failure
// (out of descriptors, no permission, something else at the name) proves nothing: Unknown, and
// said once on the standard error stream. A job of an instance that is not Dead is left alone.
InstanceState instance_state(const std::string &data_dir, const std::string &id);
// The ids of the other instances that are live, or whose state cannot be told; an error when the
// lock directory cannot be listed (then nobody can be known to be alone).
Result<std::vector<std::string>> other_live_instances(const std::string &data_dir, const std::string &self_id);
// Removes a dead instance's lock file (nothing happens while it is live).
void forget_instance(const std::string &data_dir, const std::string &id);
// Removes the lock files of every other instance that is dead now.
void forget_dead_instances(const std::string &data_dir, const std::string &self_id);

}  // namespace vaxo
