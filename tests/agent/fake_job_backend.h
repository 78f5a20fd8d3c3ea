#pragma once
// A job backend in memory for the agent's job, event and report methods: jobs and events set by
// the test, a failure text per operation, the arguments of the calls, and a gate that holds every
// call until the test opens it (to see that no runtime lock is held across a backend call).
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_api/methods/job_backend.h"

namespace vaxo {

class FakeJobBackend final : public JobBackend {
public:
    // What a call saw: the operation, the job id or start sequence, and the limit.
    struct Call {
        std::string operation;
        std::string job_id;
        int64_t sequence = 0;
        std::vector<std::string> topics;
        int64_t limit = 0;
    };

    void put_job(const Json &job) {
        std::lock_guard lock(m_mutex);
        m_jobs[job.at("job_id").get<std::string>()] = job;
    }
    void remove_job(const std::string &job_id) {
        std::lock_guard lock(m_mutex);
        m_jobs.erase(job_id);
    }
    void put_artifact(const std::string &job_id, const Json &info) {
        std::lock_guard lock(m_mutex);
        m_artifacts[job_id] = info;
    }
    // Appends an event of `job` with the next sequence number (and the given topic).
    int64_t add_event(const Json &job, const std::string &topic = "converter.job.event") {
        std::lock_guard lock(m_mutex);
        int64_t sequence = static_cast<int64_t>(m_events.size()) + 1;
        m_events.push_back(Json{{"sequence", sequence}, {"topic", topic}, {"job_id", job.value("job_id", Json())}, {"job", job}});
        return sequence;
    }
    // Makes the operation fail with `text`; an empty text makes it succeed again.
    void fail(const std::string &operation, const std::string &text) {
        std::lock_guard lock(m_mutex);
        if (text.empty())
            m_failures.erase(operation);
        else
            m_failures[operation] = text;
    }
    void set_cancel_answer(bool answer) {
        std::lock_guard lock(m_mutex);
        m_cancel_answer = answer;
    }
    void set_retry_answer(const Json &job) {
        std::lock_guard lock(m_mutex);
        m_retry_answer = job;
    }
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // While closed, every call waits (at most 30 s) inside the backend. `entered` counts the calls
    // waiting at the gate.
    void close_gate() {
        std::lock_guard lock(m_mutex);
        m_gate_open = false;
    }
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_gate_open = true;
        }
        m_changed.notify_all();
    }
    bool wait_for_waiting_calls(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_waiting >= count; });
    }

    Result<Json> submit(const Json &) override { return make_error("submit is not used here"); }

    Result<std::optional<Json>> get(const std::string &job_id) override {
        auto lock = enter(Call{"get", job_id});
        TRY(failure("get"));
        auto found = m_jobs.find(job_id);
        return found == m_jobs.end() ? std::optional<Json>() : std::optional<Json>(found->second);
    }
    Result<std::vector<Json>> list(int64_t) override { return make_error("list is not used here"); }
    Result<bool> cancel(const std::string &job_id) override {
        auto lock = enter(Call{"cancel", job_id});
        TRY(failure("cancel"));
        return m_cancel_answer;
    }
    Result<std::optional<Json>> retry(const std::string &job_id) override {
        auto lock = enter(Call{"retry", job_id});
        TRY(failure("retry"));
        if (!m_jobs.count(job_id))
            return std::optional<Json>();
        return std::optional<Json>(m_retry_answer.is_null() ? m_jobs[job_id] : m_retry_answer);
    }
    Result<std::optional<Json>> artifact_info(const std::string &job_id) override {
        auto lock = enter(Call{"artifact_info", job_id});
        TRY(failure("artifact_info"));
        auto found = m_artifacts.find(job_id);
        return found == m_artifacts.end() ? std::optional<Json>() : std::optional<Json>(found->second);
    }
    Result<std::vector<Json>> events_since(int64_t sequence, const std::vector<std::string> &topics,
                                           int64_t limit) override {
        auto lock = enter(Call{"events_since", "", sequence, topics, limit});
        TRY(failure("events_since"));
        int64_t clamped = std::clamp<int64_t>(limit, 1, 200);
        std::vector<Json> found;
        for (const Json &event : m_events) {
            bool topic_matches = topics.empty() ||
                                 std::find(topics.begin(), topics.end(), event["topic"].get<std::string>()) != topics.end();
            if (event["sequence"].get<int64_t>() > sequence && topic_matches && static_cast<int64_t>(found.size()) < clamped)
                found.push_back(event);
        }
        return found;
    }

private:
    // Records the call and waits at the gate; answers with the lock held.
    std::unique_lock<std::mutex> enter(Call call) {
        std::unique_lock lock(m_mutex);
        m_calls.push_back(std::move(call));
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_gate_open; });
        --m_waiting;
        return lock;
    }
    Status failure(const std::string &operation) {
        auto found = m_failures.find(operation);
        if (found != m_failures.end())
            return make_error(found->second);
        return {};
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_gate_open = true;
    int m_waiting = 0;
    std::map<std::string, Json> m_jobs;
    std::map<std::string, Json> m_artifacts;
    std::vector<Json> m_events;
    std::map<std::string, std::string> m_failures;
    bool m_cancel_answer = true;
    Json m_retry_answer;
    std::vector<Call> m_calls;
};

}  // namespace vaxo
