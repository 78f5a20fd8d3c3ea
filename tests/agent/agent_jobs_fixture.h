#pragma once
// An agent runtime whose job backend is a FakeJobBackend, with one open session and helpers to
// call the session-bound methods.
#include <memory>
#include <string>

#include "agent_api/methods/job_ownership.h"
#include "agent_fixture.h"
#include "fake_job_backend.h"

namespace vaxo {

inline constexpr int64_t kJobsNow = 1'800'000'000;

// A job value as the job store writes it (fourteen members), with some members replaced.
inline Json job_value(const std::string &job_id, const std::string &status, const Json &changes = Json::object()) {
    Json job{{"job_id", job_id}, {"input", "/home/user/data/" + job_id + ".obj"}, {"to", "glb"}, {"format", "obj"},
             {"overwrite", false}, {"status", status}, {"progress", 0}, {"message", status}, {"attempts", 1},
             {"stdout", ""}, {"stderr", "engine noise"}, {"created_at", 1}, {"started_at", nullptr},
             {"finished_at", nullptr}};
    for (auto &[key, value] : changes.items())
        job[key] = value;
    return job;
}

class AgentJobsFixture : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        m_backend = std::make_shared<FakeJobBackend>();
        m_runtime = make_runtime(test_manifest(), m_backend);
        m_session = open_session(kJobsNow).value("session_id", "");
    }

    // A job in the backend, remembered as the session's own.
    void own_job(const Json &job, const std::string &session = "") {
        m_backend->put_job(job);
        ASSERT_TRUE(remember_job(*m_runtime, session.empty() ? m_session : session, job["job_id"]).ok());
    }

    // The method called by `session` (the fixture's own when empty) with extra parameters.
    Json call_as(const std::string &session, const std::string &method, const Json &extra = Json::object()) {
        Json params{{"protocol_version", "1.0"}, {"session_id", session}};
        for (auto &[key, value] : extra.items())
            params[key] = value;
        return call(method, params, kJobsNow);
    }
    Json call_method(const std::string &method, const Json &extra = Json::object()) {
        return call_as(m_session, method, extra);
    }

    std::shared_ptr<FakeJobBackend> m_backend;
    std::string m_session;
};

// The error data of a reply: {error_code, message_key, retryable}, or null for a success.
inline Json error_data(const Json &reply) { return reply.contains("error") ? reply["error"]["data"] : Json(); }

inline Json agent_error(const char *code, const char *key, bool retryable) {
    return Json{{"error_code", code}, {"message_key", key}, {"retryable", retryable}};
}

}  // namespace vaxo
