// The rows of one agent operation are written together or not at all: a plan with its approval
// and audit row, a preview's renewal and a rejection with their audit rows; an accepted
// submission keeps its key once the job exists. And every operation answers while another
// process's connection to the same database file keeps writing.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent_api/methods/job_ownership.h"
#include "plans_fixture.h"

using namespace vaxo;

namespace {

class AgentWrites : public PlansFixture {
protected:
    void SetUp() override {
        PlansFixture::SetUp();
        m_session = open_session(kStart)["session_id"];
    }
    // Makes every INSERT into `table` fail, as a full disk or a broken file would, until the
    // failure is lifted.
    void fail_inserts_into(const std::string &table) {
        exec("CREATE TEMP TRIGGER injected_failure BEFORE INSERT ON main." + table +
             " BEGIN SELECT RAISE(ABORT,'injected failure'); END");
    }
    void lift_failure() { exec("DROP TRIGGER IF EXISTS temp.injected_failure"); }
    void exec(const std::string &sql) {
        auto done = m_jobs->store()->write_synced([&](Database &db) { return db.exec(sql); });
        ASSERT_TRUE(done.ok()) << (done.ok() ? "" : done.error());
    }
    int64_t rows_in(const std::string &table, const std::string &where = "1") {
        auto counted = m_jobs->store()->write_synced([&](Database &db) -> Result<int64_t> {
            auto count = TRY(db.prepare("SELECT COUNT(*) FROM " + table + " WHERE " + where));
            TRY(count.step());
            return count.column_int64(0);
        });
        EXPECT_TRUE(counted.ok());
        return counted.ok() ? *counted : -1;
    }
    std::map<std::string, int64_t> row_counts(std::initializer_list<const char *> tables) {
        std::map<std::string, int64_t> counts;
        for (const char *table : tables)
            counts[table] = rows_in(table);
        return counts;
    }
    Json approved_plan() {
        Json plan = create_plan(m_session)["result"];
        EXPECT_TRUE(m_runtime->decide_plan(plan["plan_id"], "approved", m_clock.load()).ok());
        return plan;
    }
    std::string m_session;
};

TEST_F(AgentWrites, AFailedPlanCreationLeavesNoRow) {
    for (const char *table : {"conversion_plans", "approvals", "audit_events"}) {
        SCOPED_TRACE(table);
        auto before = row_counts({"conversion_plans", "approvals", "audit_events"});
        fail_inserts_into(table);
        EXPECT_EQ(message_key_of(create_plan(m_session)), "agent.state.database");
        lift_failure();
        EXPECT_EQ(row_counts({"conversion_plans", "approvals", "audit_events"}), before);
    }
    EXPECT_TRUE(create_plan(m_session).contains("result"));
}

// The key is reserved before the backend runs: a failed reservation makes no job at all. Once the
// backend has made the job, a failed owner row cancels it and frees the key and the approval (no
// job is left that no session owns), while a failed audit row is undone alone: key and owner
// stay, so a retry with the key answers the job that exists.
TEST_F(AgentWrites, AFailedRecordOfAnAcceptedSubmissionKeepsWhatARetryNeeds) {
    struct Case {
        const char *failing_table;
        size_t jobs_made;              // by the failed submission
        int64_t keys, owners, audits;  // rows the failed submission leaves
        bool approval_consumed;        // after the failed submission
        bool retry_replays;            // the same submission again: its job, or a new one
    };
    const Case cases[] = {
        {"idempotency_keys", 0, 0, 0, 0, false, false},
        {"agent_jobs", 1, 0, 0, 0, false, false},
        {"audit_events", 1, 1, 1, 0, true, true},
    };
    size_t jobs = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failing_table);
        Json plan = approved_plan();
        auto before = row_counts({"idempotency_keys", "agent_jobs", "audit_events"});
        int64_t consumed_before = rows_in("approvals", "consumed_at IS NOT NULL");
        size_t cancelled_before = m_backend->cancelled().size();
        fail_inserts_into(c.failing_table);
        EXPECT_EQ(message_key_of(submit(m_session, plan, c.failing_table)), "agent.state.database");
        lift_failure();
        jobs += c.jobs_made;
        EXPECT_EQ(m_backend->requests().size(), jobs);
        auto after = row_counts({"idempotency_keys", "agent_jobs", "audit_events"});
        EXPECT_EQ(after["idempotency_keys"] - before["idempotency_keys"], c.keys);
        EXPECT_EQ(after["agent_jobs"] - before["agent_jobs"], c.owners);
        EXPECT_EQ(after["audit_events"] - before["audit_events"], c.audits);
        EXPECT_EQ(rows_in("approvals", "consumed_at IS NOT NULL") - consumed_before, c.approval_consumed ? 1 : 0);
        // A job without its owner row never stays: it was cancelled.
        EXPECT_EQ(m_backend->cancelled().size() - cancelled_before, c.jobs_made && !c.owners ? 1u : 0u);
        Json again = submit(m_session, plan, c.failing_table);
        ASSERT_TRUE(again.contains("result")) << again.dump();
        if (c.retry_replays) {
            EXPECT_EQ(again["result"]["idempotent_replay"], true) << again.dump();
        } else {
            ++jobs;
            EXPECT_TRUE(owns_job(*m_runtime, m_session, again["result"]["job_id"]).value());
        }
        EXPECT_EQ(m_backend->requests().size(), jobs);
    }
}

TEST_F(AgentWrites, AFailedAuditRowUndoesAPreviewAndARejection) {
    Json plan = create_plan(m_session)["result"];
    m_clock = kStart + 60;
    fail_inserts_into("audit_events");
    Json params = session_params(m_session, {{"plan_id", plan["plan_id"]}});
    EXPECT_EQ(message_key_of(call("converter.plan.preview", params, kStart)), "agent.state.database");
    EXPECT_EQ(rows_in("conversion_plans", "updated_at=" + std::to_string(kStart)), 1);

    params["approval_id"] = plan["approval_id"];
    params["decision"] = "rejected";
    EXPECT_EQ(message_key_of(call("converter.plan.approve", params, kStart)), "agent.state.database");
    EXPECT_EQ(rows_in("approvals", "decision='pending'"), 1);
}

// Another process's connection to the same file commits while each plan is made and submitted:
// the agent's transactions wait for the write lock instead of failing with "database is locked".
// The other writer commits once per operation, started with it, so it cannot starve the agent of
// the lock.
TEST_F(AgentWrites, OperationsAnswerWhileAnotherConnectionWrites) {
    auto other = Database::open(database_path());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->exec("PRAGMA journal_mode=WAL").ok());
    ASSERT_TRUE(other->exec("CREATE TABLE store_rows (id INTEGER PRIMARY KEY, body TEXT)").ok());
    std::mutex mutex;
    std::condition_variable changed;
    int64_t asked = 0, committed = 0;
    bool stop = false;
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return stop || asked > committed; });
            if (stop)
                return;
            lock.unlock();
            bool ok = other->exec("BEGIN IMMEDIATE; INSERT INTO store_rows(body) VALUES ('row'); COMMIT").ok();
            if (!ok)
                (void)other->exec("ROLLBACK");
            lock.lock();
            ++committed;
        }
    });
    auto alongside_a_write = [&](auto &&operation) {
        {
            std::lock_guard lock(mutex);
            ++asked;
        }
        changed.notify_all();
        return operation();
    };
    std::vector<Json> answers;
    for (int i = 0; i < 30; ++i) {
        Json plan = alongside_a_write([&] { return create_plan(m_session); });
        answers.push_back(plan);
        if (!plan.contains("result"))
            continue;
        (void)m_runtime->decide_plan(plan["result"]["plan_id"], "approved", m_clock.load());
        std::string key = "key-" + std::to_string(i);
        for (int repeat = 0; repeat < 2; ++repeat)
            answers.push_back(alongside_a_write([&] { return submit(m_session, plan["result"], key); }));
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    writer.join();
    for (const Json &answer : answers)
        EXPECT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(m_backend->requests().size(), 30u);
    EXPECT_EQ(rows_in("idempotency_keys"), 30);
}

}  // namespace
