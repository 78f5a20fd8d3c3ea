#pragma once
// An agent runtime as the host composes it, on the store of a job service of its own in a
// temporary directory, with a manifest given by the test instead of an engine run, and helpers
// that speak the protocol to it line by line. Every agent test and benchmark stands on this.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/server/request_line.h"
#include "core/ids.h"
#include "core/json.h"
#include "jobs/job_service.h"
#include "shell/setup.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

namespace vaxo {

inline constexpr const char *kSibling = "com.quillon.zephel";

inline RandomFill secure_fill() {
    return [](uint8_t *out, size_t length) { return secure_random_bytes(out, length); };
}

inline Json test_manifest() { return Json{{"engine_id", "vaxo-cli"}, {"formats", {{"inputs", {"obj"}}}}}; }

// {"jsonrpc":"2.0","id":id,"method":method,"params":params} as one compact line (no LF).
inline std::string request_text(const Json &id, const std::string &method, const Json &params) {
    return dump_compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

inline std::string hello_text(const Json &id, const std::string &product = kSibling) {
    return request_text(id, "system.hello", {{"protocol_versions", {"1.0"}}, {"client", {{"product_id", product}}}});
}

// The parameters of session.open that answer a pairing challenge with `code`, as the sibling.
inline Json session_open_params(const Json &challenge_id, const Json &code) {
    return Json{{"protocol_version", "1.0"},
                {"challenge_id", challenge_id},
                {"challenge_response", code},
                {"client", {{"product_id", kSibling}}}};
}

// The message key of an error reply, or "" for a success.
inline std::string message_key_of(const Json &reply) {
    if (!reply.contains("error"))
        return "";
    return reply["error"]["data"]["message_key"].get<std::string>();
}

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("TMPDIR", m_dir.path());
        m_runtime = make_runtime(test_manifest());
    }

    // The job service of the test's data folder, opened at its first use; its store is the
    // runtime's, as in the host.
    const std::shared_ptr<JobService> &jobs() {
        if (!m_jobs) {
            auto opened = JobService::open(database_path(), m_dir / "no-engine");
            EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
            if (opened.ok())
                m_jobs = opened.release_value();
        }
        return m_jobs;
    }

    // A runtime as the host composes it (make_agent_runtime): on the job service's store, with
    // `backend` as its job backend (none: the job service, as in the host), the engine at
    // `engine` and the given manifest.
    std::shared_ptr<AgentRuntime> make_runtime(const Json &manifest, std::shared_ptr<JobBackend> backend = nullptr,
                                               const std::string &engine = "") {
        if (!jobs())
            return nullptr;
        auto made = make_agent_runtime(
            m_jobs, engine.empty() ? m_dir / "no-engine" : engine, m_dir.path(),
            [manifest](const std::string &) { return EngineManifest{true, dump_compact(manifest)}; },
            std::move(backend));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        return made.ok() ? made.release_value() : nullptr;
    }

    std::string database_path() const { return m_dir / "data/jobs.sqlite3"; }
    std::string pairing_dir() const { return m_dir / "redovovaziviz/pairing"; }

    // One request line answered at `now`, the reply parsed.
    Json call(const std::string &line, int64_t now) {
        std::string reply = agent_api::server::serve_request_line(*m_runtime, line, now);
        EXPECT_EQ(reply.find('\n'), std::string::npos) << reply;
        auto parsed = try_parse_json(reply);
        EXPECT_TRUE(parsed.has_value()) << reply;
        return parsed ? *parsed : Json();
    }
    Json call(const std::string &method, const Json &params, int64_t now, const Json &id = 1) {
        return call(request_text(id, method, params), now);
    }

    // A session opened through a fresh pairing at `now`: {session_id, resume_token, expires_at}.
    Json open_session(int64_t now) {
        auto ticket = m_runtime->issue_pairing(now);
        EXPECT_TRUE(ticket.ok()) << (ticket.ok() ? "" : ticket.error());
        if (!ticket.ok())
            return Json();
        Json reply = call("session.open", session_open_params(ticket->challenge_id, ticket->code), now);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        return reply.value("result", Json());
    }

    TempDir m_dir;
    ScopedEnv m_env;
    std::shared_ptr<JobService> m_jobs;
    std::shared_ptr<AgentRuntime> m_runtime;
};

}  // namespace vaxo
