#pragma once
// Whether the user signed out of the stored session while its item could not be deleted (a locked
// keyring deletes nothing): a start must not restore that item. Kept as a file in the
// application's data folder, flushed (with its folder) before it is relied on; it goes once the
// item is deleted or replaced by a new session. Without a path it lives in memory only.
#include <atomic>
#include <string>

#include "core/result.h"

namespace vaxo {

class SignedOutMark {
public:
    explicit SignedOutMark(std::string path = {}) : m_path(std::move(path)) {}

    // Made durable before it answers.
    Status set();
    bool is_set() const;
    // Made durable before it answers; no mark is no failure.
    Status clear();

private:
    std::string m_path;
    std::atomic<bool> m_in_memory{false};
};

}  // namespace vaxo
