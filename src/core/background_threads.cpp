#include "core/background_threads.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/thread_names.h"

namespace vaxo {

namespace {

struct Body {
    std::string name;
    std::function<void()> run;
    uint64_t ticket = 0;
};

// Joins a thread unless it is the calling one, which can only let itself go: the owner is being
// released by its own thread, which ends next.
void join_or_release(std::thread &thread) {
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

void join_each(std::vector<std::thread> &threads) {
    for (std::thread &thread : threads)
        join_or_release(thread);
}

}  // namespace

struct BackgroundThreads::State {
    std::string idle_name;
    std::chrono::milliseconds idle_limit{0};

    std::mutex mutex;
    std::condition_variable handed;      // an idle thread has a body waiting, or the set stops
    std::condition_variable body_ended;  // a body has ended
    std::deque<Body> waiting;            // bodies handed to idle threads: never more than `idle`
    size_t idle = 0;
    bool stopping = false;
    uint64_t next_ticket = 0;
    std::set<uint64_t> running;          // tickets of the bodies not yet ended
    uint64_t next_key = 0;
    std::map<uint64_t, std::thread> threads;  // not yet taken by a joiner, by key
    std::vector<std::thread> ended;           // threads that left their loop, still to be joined

    // Called with the lock held once a thread's body has ended: waits (idle) for the next body and
    // answers whether there is one to run.
    bool next_body(std::unique_lock<std::mutex> &lock, uint64_t key, Body &next) {
        // A thread a joiner has taken, or one of a set that stops, does not wait for more.
        if (idle_limit.count() <= 0 || stopping || threads.count(key) == 0)
            return false;
        ++idle;
        handed.wait_until(lock, std::chrono::steady_clock::now() + idle_limit,
                          [&] { return !waiting.empty() || stopping; });
        --idle;
        // A body handed over is run even when the set stops: its start has answered success.
        if (waiting.empty())
            return false;
        next = std::move(waiting.front());
        waiting.pop_front();
        return true;
    }

    void run_thread(uint64_t key, Body body) {
        std::unique_lock lock(mutex, std::defer_lock);
        while (true) {
            name_this_thread(body.name);
            body.run();
            body.run = nullptr;  // releases what the body holds before it counts as ended
            if (idle_limit.count() > 0)
                name_this_thread(idle_name);
            lock.lock();
            running.erase(body.ticket);
            body_ended.notify_all();
            if (!next_body(lock, key, body))
                break;
            lock.unlock();
        }
        // Still under the lock: a waiter that sees the body ended finds the thread ready to join.
        if (auto self = threads.find(key); self != threads.end()) {
            ended.push_back(std::move(self->second));
            threads.erase(self);
        }
    }
};

BackgroundThreads::BackgroundThreads() : m_state(std::make_shared<State>()) {}

BackgroundThreads::BackgroundThreads(std::string idle_name, std::chrono::milliseconds idle_limit)
    : BackgroundThreads() {
    m_state->idle_name = std::move(idle_name);
    m_state->idle_limit = idle_limit;
}

BackgroundThreads::~BackgroundThreads() { stop_and_join(true); }

void BackgroundThreads::reap_ended() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_state->mutex);
        ended.swap(m_state->ended);
    }
    join_each(ended);
}

Status BackgroundThreads::start(const std::string &name, std::function<void()> body) {
    reap_ended();
    State &state = *m_state;
    // Shared with a new thread, so that a body whose thread cannot start is released here, after
    // the lock: what it holds may lead back to this set.
    auto next = std::make_shared<Body>(Body{name, std::move(body), 0});
    std::lock_guard lock(state.mutex);
    next->ticket = state.next_ticket++;
    state.running.insert(next->ticket);
    if (state.waiting.size() < state.idle) {
        state.waiting.push_back(std::move(*next));
        state.handed.notify_one();
        return {};
    }
    uint64_t key = state.next_key++;
    try {
        // Made under the lock: the thread finds its own entry once its body has ended.
        state.threads.emplace(key, std::thread([shared = m_state, key, next] { shared->run_thread(key, std::move(*next)); }));
    } catch (const std::system_error &error) {
        state.running.erase(next->ticket);
        return make_error(error.what());
    }
    return {};
}

void BackgroundThreads::stop_and_join(bool for_good) {
    State &state = *m_state;
    std::unique_lock lock(state.mutex);
    state.stopping = true;
    state.handed.notify_all();
    // A body may start another one while the set stops: joined in the next round.
    while (!state.threads.empty() || !state.ended.empty()) {
        std::vector<std::thread> taken;
        taken.swap(state.ended);
        for (auto &[key, thread] : state.threads)
            taken.push_back(std::move(thread));
        state.threads.clear();
        lock.unlock();
        join_each(taken);
        lock.lock();
    }
    state.stopping = for_good;
}

void BackgroundThreads::join_all() { stop_and_join(false); }

bool BackgroundThreads::join_all_within(std::chrono::milliseconds limit) {
    State &state = *m_state;
    bool all_ended;
    {
        std::unique_lock lock(state.mutex);
        uint64_t started = state.next_ticket;
        all_ended = state.body_ended.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
            return state.running.empty() || *state.running.begin() >= started;
        });
    }
    reap_ended();
    return all_ended;
}

}  // namespace vaxo
