#pragma once
// Answers the account service's requests from a script, records them, and can hold a request
// until the test releases it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "auth/account_transport.h"
#include "test_support/hold_gate.h"

namespace vaxo {

struct SentRequest {
    std::string url;
    std::string body;
};

class ScriptedTransport final : public AccountTransport {
public:
    Result<HttpAnswer> post_json(const std::string &url, const std::string &body) override {
        Result<HttpAnswer> answer = HttpAnswer{200, "{}"};
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back({url, body});
            if (!m_script.empty()) {
                answer = m_script.front();
                m_script.pop_front();
            }
            m_changed.notify_all();
        }
        m_gate.pass();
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
    // The next request waits (with its answer taken) until release().
    void hold_next() { m_gate.arm(); }
    bool wait_until_held(int count = 1) { return m_gate.wait_until_held(count); }
    void release() { m_gate.release(); }
    // True once `count` requests in all have been sent.
    bool wait_until_sent(size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, HoldGate::kLimit, [&] { return m_sent.size() >= count; });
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
    HoldGate m_gate;
};

}  // namespace vaxo
