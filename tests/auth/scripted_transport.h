#pragma once
// Answers the account service's requests from a script, records them, and can hold a request
// until the test releases it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "auth/account_transport.h"

namespace vaxo {

struct SentRequest {
    std::string url;
    std::string body;
};

class ScriptedTransport final : public AccountTransport {
public:
    Result<HttpAnswer> post_json(const std::string &url, const std::string &body) override {
        std::unique_lock lock(m_mutex);
        m_sent.push_back({url, body});
        Result<HttpAnswer> answer = HttpAnswer{200, "{}"};
        if (!m_script.empty()) {
            answer = m_script.front();
            m_script.pop_front();
        }
        if (m_hold_next) {
            m_hold_next = false;
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        }
        return answer;
    }

    void answer(long status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_script.push_back(HttpAnswer{status, std::move(body)});
    }
    void fail(std::string text) {
        std::lock_guard lock(m_mutex);
        m_script.push_back(make_error(std::move(text)));
    }
    // The next request waits until release().
    void hold_next() {
        std::lock_guard lock(m_mutex);
        m_hold_next = true;
        m_released = false;
    }
    void wait_until_held(int count = 1) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held >= count; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<SentRequest> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Result<HttpAnswer>> m_script;
    std::vector<SentRequest> m_sent;
    bool m_hold_next = false;
    bool m_released = true;
    int m_held = 0;
};

}  // namespace vaxo
