#pragma once
// Threads a service starts and never waits for in normal running (the account service's login
// callback listener and session restore, a child reaper's waiters, the job workers). They are kept
// here so that finished ones are reaped and so that a caller can wait for all of them to end.
//
// A set made with an idle limit keeps a thread whose body has ended waiting (on a condition, with
// a deadline) for the next body, which it runs instead of a new thread being started; a thread
// that waited the whole limit ends. A body never waits behind another: when no idle thread is
// free, a new one starts. A body finds no state of the one before it but thread_local values, so
// code that keeps any sets it before each use (as the database's busy wait does).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace vaxo {

class BackgroundThreads {
public:
    // Each thread ends with its body.
    BackgroundThreads();
    // A thread whose body has ended carries `idle_name` (cut to 15 bytes) and waits up to
    // `idle_limit` for the next body.
    BackgroundThreads(std::string idle_name, std::chrono::milliseconds idle_limit);
    BackgroundThreads(const BackgroundThreads &) = delete;
    BackgroundThreads &operator=(const BackgroundThreads &) = delete;
    // Ends the idle threads at once and waits for every thread but the calling one; a thread that
    // is still running here is one that holds no reference to the owner any more, so it is about
    // to end.
    ~BackgroundThreads();

    // Runs `body` on a thread named `name` (cut to 15 bytes) while it runs; the failure is the
    // system's text. What the body holds is released when it ends, before it counts as ended.
    Status start(const std::string &name, std::function<void()> body);

    // Ends the idle threads and waits until every thread started so far has ended.
    void join_all();
    // Waits until every body started so far has ended, giving up once `limit` has passed: false
    // when some body was still running then (its thread stays owned here and is waited for later).
    bool join_all_within(std::chrono::milliseconds limit);

private:
    struct State;
    void stop_and_join(bool for_good);
    // Joins the threads that have ended.
    void reap_ended();

    std::shared_ptr<State> m_state;  // shared with the threads, which may outlive the owner's call
};

}  // namespace vaxo
