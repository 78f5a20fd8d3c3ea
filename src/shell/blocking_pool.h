#pragma once
// The pool that runs blocking command bodies. A conversion can hold a thread for hours and a
// dialog until the user answers, so the pool never makes a job wait for a busy thread: it starts
// a new one whenever no idle thread is free. Idle threads end after a while.
#include <cstddef>
#include <functional>
#include <memory>

#include "core/result.h"

namespace vaxo {

class BlockingPool {
public:
    virtual ~BlockingPool() = default;
    // Hands the job to a pool thread. Fails (and drops the job) when no thread can be started.
    virtual Status spawn(std::function<void()> job) = 0;
};

class GrowingPool final : public BlockingPool {
public:
    explicit GrowingPool(int idle_timeout_ms = 10'000);
    ~GrowingPool() override;
    Status spawn(std::function<void()> job) override;

    // Threads alive now (busy or idle).
    size_t thread_count() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace vaxo
