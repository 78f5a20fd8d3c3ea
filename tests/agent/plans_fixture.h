/*
 * QueueingJobBackend stands in for the job backend and records submissions and cancellations under
 * one mutex, so a test thread can read them while the runtime submits. PlansFixture builds a
 * runtime over it with plans_manifest and points the runtime's clock at the atomic m_clock. It
 * also lays out a small file tree under m_dir. The helpers open scopes on that tree's canonical
 * path, add the session fields to params, and create or submit a GLB → 3DTiles plan at kStart;
 * audit_rows reads audit_events back through the job store. SetUp must run before any helper,
 * since each one uses m_runtime or m_tree.
 */
#pragma once
// An agent runtime with a job backend held by the test, a manifest that offers GLB → 3D Tiles,
// an injected clock, and a directory tree for scopes; helpers for the scope, plan and submission
// methods.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent_fixture.h"
#include "agent_api/methods/scope_paths.h"
#include "core/files.h"

namespace vaxo {

// Queues jobs in memory; can refuse, and can hold a submission until the test lets it go.
class QueueingJobBackend : public JobBackend {
public:
    Result<Json> submit(const Json &params) override {
        {
            std::unique_lock lock(m_mutex);
            // The entry is counted and announced before waiting, so wait_entered can see a
            // submission that hold() is still blocking.
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_hold; });
            // Refusal is checked only after the hold lifts, so a refused submission still counts
            // in m_entered but never reaches m_requests.
            if (m_refuse)
                return make_error("conversion params must be a JSON object");
            m_requests.push_back(params);
        }
        // The id follows the count of accepted requests: the first accepted submission gets job-1,
        // and refused ones do not advance it.
        return Json{{"created_at", 1234}, {"job_id", "job-" + std::to_string(m_requests.size())}, {"status", "queued"}};
    }
    // The remaining backend calls answer empty or absent, so these tests see only what submit and
    // cancel record.
    Result<std::optional<Json>> get(const std::string &) override { return std::optional<Json>(); }
    Result<std::vector<Json>> list(int64_t) override { return std::vector<Json>{}; }
    Result<bool> cancel(const std::string &job_id) override {
        std::lock_guard lock(m_mutex);
        m_cancelled.push_back(job_id);
        return true;
    }
    Result<std::optional<Json>> retry(const std::string &) override { return std::optional<Json>(); }
    Result<std::optional<Json>> artifact_info(const std::string &) override { return std::optional<Json>(); }
    Result<std::vector<Json>> events_since(int64_t, const std::vector<std::string> &, int64_t) override {
        return std::vector<Json>{};
    }

    void refuse(bool refuse) {
        std::lock_guard lock(m_mutex);
        m_refuse = refuse;
    }
    void hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        // The wake-up lets a submit blocked in its wait re-check m_hold; hold() needs none,
        // because nothing waits for the hold to start.
        m_changed.notify_all();
    }
    // Waits (10 s at most) until `count` submissions have reached the backend.
    bool wait_entered(int count) {
        std::unique_lock lock(m_mutex);
        // Returns false if the 10 s pass before `count` entries arrive.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered >= count; });
    }
    std::vector<Json> requests() {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so the caller reads it without holding the lock.
        return m_requests;
    }
    std::vector<std::string> cancelled() {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_refuse = false;
    bool m_hold = false;
    int m_entered = 0;
    std::vector<Json> m_requests;
    std::vector<std::string> m_cancelled;
};

inline Json plans_manifest() {
    // The entries differ in case and status; the tests expect only the lower-case glb → 3dtiles
    // and obj → gltf entries to be usable.
    return Json{{"engine_id", "vaxo-cli"},
                {"metadata",
                 {{"capability_directions",
                   {{{"source", "glb"}, {"target", "3dtiles"}, {"status", "validated"}},
                    {{"source", "GLB"}, {"target", "obj"}, {"status", "validated"}},
                    {{"source", "obj"}, {"target", "glb"}, {"status", "Released"}},
                    {{"source", "obj"}, {"target", "gltf"}, {"status", "implemented"}}}}}}};
}

class PlansFixture : public AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        m_backend = std::make_shared<QueueingJobBackend>();
        m_runtime = make_runtime(plans_manifest(), m_backend);
        ASSERT_NE(m_runtime, nullptr);
        // Assigning m_clock moves the runtime's time without rebuilding it.
        m_runtime->set_clock([this] { return m_clock.load(); });
        // in/model.glb, in/other.glb, out/, outside/secret.glb
        for (const char *dir : {"tree/in", "tree/out", "tree/outside"})
            ASSERT_TRUE(create_directories(m_dir / dir).ok());
        for (const char *file : {"tree/in/model.glb", "tree/in/other.glb", "tree/outside/secret.glb"})
            ASSERT_TRUE(write_file(m_dir / file, "glTF").ok());
        // Scope paths and stored request paths are built from this canonical path, e.g. m_tree +
        // "/in/model.glb".
        m_tree = canonical_bytes(m_dir / "tree").value();
    }

    std::string scope(const std::string &path, int64_t now = kStart) {
        auto ticket = m_runtime->open_scope(path, now);
        EXPECT_TRUE(ticket.ok()) << (ticket.ok() ? "" : ticket.error());
        // On failure the test is marked failed and an empty scope id is returned, which a later
        // call then sends as "".
        return ticket.ok() ? ticket->scope_id : "";
    }
    Json session_params(const std::string &session_id, Json extra = Json::object()) {
        // These two keys overwrite any with the same names in extra.
        extra["protocol_version"] = "1.0";
        extra["session_id"] = session_id;
        return extra;
    }
    // converter.plan.create GLB → 3DTiles from in/model.glb to out/tiles.
    Json create_plan(const std::string &session_id, Json overrides = Json::object()) {
        Json params{{"src_format", "GLB"},
                    {"dst_format", "3DTiles"},
                    {"input_scope_id", scope(m_tree + "/in", kStart)},
                    {"output_scope_id", scope(m_tree + "/out", kStart)},
                    {"input", "model.glb"},
                    {"output", "tiles"},
                    {"params", Json::object()}};
        // Top-level keys in overrides replace the defaults; both scopes are still opened even when
        // their ids are overridden.
        params.update(overrides);
        return call("converter.plan.create", session_params(session_id, params), kStart);
    }
    // Requests keep the session's opening as their request time, so the session stays open while
    // the clock that plans, approvals and submissions read moves on.
    Json submit(const std::string &session_id, const Json &plan, const std::string &key) {
        return call("converter.job.submit",
                    session_params(session_id, {{"plan_id", plan["plan_id"]},
                                                {"approval_id", plan["approval_id"]},
                                                {"idempotency_key", key}}),
                    kStart);
    }
    // The audit rows as (method, object id, summary text), oldest first.
    std::vector<std::tuple<std::string, std::string, std::string>> audit_rows() {
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        // TRY returns the first failing step's error from the lambda, and the rows read before it
        // stay in `rows`.
        auto read = m_jobs->store()->write_synced([&](Database &db) -> Status {
            auto query = TRY(db.prepare("SELECT method,COALESCE(object_id,''),summary_json FROM audit_events ORDER BY event_id"));
            while (TRY(query.step()))
                rows.emplace_back(TRY(query.column_text(0)), TRY(query.column_text(1)), TRY(query.column_text(2)));
            return {};
        });
        EXPECT_TRUE(read.ok());
        return rows;
    }

    static constexpr int64_t kStart = 1'800'000'000;
    // Atomic because the runtime's clock reads and the test's assignments can happen on different
    // threads.
    std::atomic<int64_t> m_clock{kStart};
    std::shared_ptr<QueueingJobBackend> m_backend;
    std::string m_tree;
};

}  // namespace vaxo
