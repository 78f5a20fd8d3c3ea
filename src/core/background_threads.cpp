#include "core/background_threads.h"

#include <pthread.h>

#include <system_error>

namespace vaxo {

namespace {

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

}  // namespace

BackgroundThreads::~BackgroundThreads() { join_all(); }

bool BackgroundThreads::has_ended(const Entry &entry) {
    return entry.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void BackgroundThreads::reap_ended() {
    std::vector<Entry> ended;
    (void)m_threads.with_locked([&](std::vector<Entry> &threads) {
        for (auto it = threads.begin(); it != threads.end();) {
            if (has_ended(*it)) {
                ended.push_back(std::move(*it));
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    });
    for (Entry &entry : ended)
        join_or_release(entry.thread);
}

Status BackgroundThreads::start(const std::string &name, std::function<void()> body) {
    reap_ended();
    std::promise<void> ending;
    std::shared_future<void> ended = ending.get_future().share();
    return m_threads.with_locked([&](std::vector<Entry> &threads) -> Status {
        try {
            std::thread thread([name = name.substr(0, 15), body = std::move(body), ending = std::move(ending)]() mutable {
                pthread_setname_np(pthread_self(), name.c_str());
                body();
                body = nullptr;  // releases what the body holds before the thread counts as ended
                ending.set_value();
            });
            threads.push_back({std::move(thread), ended});
        } catch (const std::system_error &error) {
            return make_error(error.what());
        }
        return {};
    });
}

void BackgroundThreads::join_all() {
    std::vector<Entry> running;
    (void)m_threads.with_locked([&](std::vector<Entry> &threads) { running.swap(threads); });
    for (Entry &entry : running)
        join_or_release(entry.thread);
}

bool BackgroundThreads::join_all_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto started = m_threads.with_locked([](std::vector<Entry> &threads) {
        std::vector<std::shared_future<void>> ends;
        for (const Entry &entry : threads)
            ends.push_back(entry.ended);
        return ends;
    });
    if (started.is_error())
        return false;
    bool all_ended = true;
    for (const auto &ended : *started)
        all_ended = ended.wait_until(deadline) == std::future_status::ready && all_ended;
    reap_ended();
    return all_ended;
}

}  // namespace vaxo
