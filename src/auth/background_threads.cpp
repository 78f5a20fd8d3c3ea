#include "auth/background_threads.h"

#include <pthread.h>

#include <system_error>

namespace vaxo {

BackgroundThreads::~BackgroundThreads() {
    for (Entry &entry : m_threads) {
        if (!entry.thread.joinable())
            continue;
        if (entry.thread.get_id() == std::this_thread::get_id())
            entry.thread.detach();  // the owner is released by its own thread, which ends next
        else
            entry.thread.join();
    }
}

Status BackgroundThreads::start(const std::string &name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    // Reap the threads that have ended since the last start.
    std::erase_if(m_threads, [](Entry &entry) {
        if (!entry.done->load())
            return false;
        entry.thread.join();
        return true;
    });
    try {
        std::thread thread([name = name.substr(0, 15), body = std::move(body), done]() mutable {
            pthread_setname_np(pthread_self(), name.c_str());
            body();
            body = nullptr;  // releases what the body holds before the thread counts as done
            done->store(true);
        });
        m_threads.push_back({std::move(thread), done});
    } catch (const std::system_error &error) {
        return make_error(error.what());
    }
    return {};
}

void BackgroundThreads::join_all() {
    std::vector<Entry> running;
    {
        std::lock_guard lock(m_mutex);
        running.swap(m_threads);
    }
    for (Entry &entry : running) {
        if (entry.thread.joinable() && entry.thread.get_id() != std::this_thread::get_id())
            entry.thread.join();
        else if (entry.thread.joinable())
            entry.thread.detach();
    }
}

}  // namespace vaxo
