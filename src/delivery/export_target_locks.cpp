#include "delivery/export_target_locks.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vaxo {

namespace {

// The targets held now, by where they land on disk. All of an export's targets are taken at once,
// so two exports never each hold a part of what the other waits for.
std::mutex g_mutex;
std::condition_variable g_released;
std::set<std::string> g_held;  // guarded by g_mutex

}  // namespace

TargetLease::TargetLease(std::vector<std::string> targets) : m_targets(std::move(targets)) {
    std::sort(m_targets.begin(), m_targets.end());
    m_targets.erase(std::unique(m_targets.begin(), m_targets.end()), m_targets.end());
    std::unique_lock lock(g_mutex);
    g_released.wait(lock, [&] {
        return std::none_of(m_targets.begin(), m_targets.end(), [](const std::string &t) { return g_held.count(t) > 0; });
    });
    g_held.insert(m_targets.begin(), m_targets.end());
}

TargetLease::~TargetLease() {
    {
        std::lock_guard lock(g_mutex);
        for (const std::string &target : m_targets)
            g_held.erase(target);
    }
    g_released.notify_all();
}

}  // namespace vaxo
