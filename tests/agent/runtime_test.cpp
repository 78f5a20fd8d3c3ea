// The agent runtime's own state: its tables in jobs.sqlite3, the trimmed audit trail, opaque
// identifiers, digests and audit rows.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent_api/methods/agent_ids.h"
#include "agent_fixture.h"
#include "core/sqlite.h"
#include "core/time.h"

using namespace vaxo;

namespace {

class Runtime : public AgentFixture {
protected:
    // Each helper opens its own connection to the store and assumes the open succeeds.
    Database open_db() { return Database::open(database_path()).release_value(); }

    // Every name in the store's schema; with `only`, those of them it lists (the agent's among the
    // job service's own).
    std::set<std::string> schema_names(const std::set<std::string> &only = {}) {
        Database db = open_db();
        auto names = db.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").release_value();
        std::set<std::string> found;
        while (names.step().value())
            if (std::string name = names.column_text(0).value(); only.empty() || only.count(name))
                found.insert(name);
        return found;
    }

    // Expects the query to return at least one row, and reads its first column as a 64-bit
    // integer.
    int64_t count(const std::string &sql) {
        Database db = open_db();
        auto query = db.prepare(sql).release_value();
        EXPECT_TRUE(query.step().value());
        return query.column_int64(0).value();
    }
};

// A random source that always succeeds and writes only zeros, for ids made without any randomness.
RandomFill zero_fill() {
    return [](uint8_t *out, size_t n) -> Status {
        std::fill(out, out + n, 0);
        return {};
    };
}

}  // namespace

TEST_F(Runtime, TablesAreCreatedOnceAndAnOldApprovalsTableGainsItsColumn) {
    const std::set<std::string> expected{"conversion_plans", "conversion_plans_session", "approvals",
                                         "idempotency_keys", "agent_jobs", "audit_events"};
    // Intersecting with the expected names checks that the six agent tables are present without
    // listing the job service's own tables.
    EXPECT_EQ(schema_names(expected), expected);
    // A second start finds everything in place (the column step fails silently).
    const std::set<std::string> all = schema_names();
    ASSERT_NE(make_runtime(test_manifest()), nullptr);
    EXPECT_EQ(schema_names(), all);

    TempDir other;
    std::string path = other / "jobs.sqlite3";
    {
        Database db = Database::open(path).release_value();
        // The approvals table is created without a consumed_at column and with one pending row.
        // Starting the runtime must add the column, set it to NULL for the old row and keep that
        // row.
        ASSERT_TRUE(db.exec("CREATE TABLE approvals (approval_id TEXT PRIMARY KEY, session_id TEXT NOT NULL, plan_id TEXT "
                            "NOT NULL, plan_digest TEXT NOT NULL, decision TEXT NOT NULL, expires_at INTEGER NOT NULL, "
                            "created_at INTEGER NOT NULL);"
                            "INSERT INTO approvals VALUES ('approval-1','ses-1','plan-1','d','pending',10,1);")
                        .ok());
    }
    auto other_jobs = JobService::open(path, "none");
    ASSERT_TRUE(other_jobs.ok()) << other_jobs.error();
    ASSERT_TRUE(
        make_agent_runtime(*other_jobs, "none", ".", [](const std::string &) { return EngineManifest{}; }).ok());
    Database db = Database::open(path).release_value();
    auto row = db.prepare("SELECT approval_id, consumed_at FROM approvals").release_value();
    ASSERT_TRUE(row.step().value());
    EXPECT_EQ(row.column_text(0).value(), "approval-1");
    EXPECT_TRUE(row.column_is_null(1));
}

TEST_F(Runtime, StartUpTrimsTheAuditTrailByAgeThenByCount) {
    int64_t start = now();
    {
        // Rows 1..7100: the first hundred are older than 30 days, the rest are recent.
        Database db = open_db();
        auto insert = db.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<7100) "
                                 "INSERT INTO audit_events(event_id,session_id,method,object_id,summary_json,created_at) "
                                 "SELECT i,'ses','m',NULL,'{}',CASE WHEN i<=100 THEN ?1 ELSE ?2 END FROM n")
                          .release_value();
        // 2'592'000 seconds is 30 days, so rows 1..100 are one second past the age limit.
        ASSERT_TRUE(insert.bind(1, start - 2'592'001).ok());
        // The 120-second margin keeps rows 101..7100 recent even if the runtime reads its clock a
        // little after start.
        ASSERT_TRUE(insert.bind(2, start - 2'592'000 + 120).ok());
        ASSERT_TRUE(insert.run().ok());
    }
    ASSERT_NE(make_runtime(test_manifest()), nullptr);
    // The old rows go first; of 101..7100 only the 5000 highest identifiers stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events"), 5000);
    // The 100 old rows go first, leaving 7000; keeping the 5000 highest ids drops 101..2100, so
    // the lowest id left is 2101.
    EXPECT_EQ(count("SELECT MIN(event_id) FROM audit_events"), 2101);
}

TEST_F(Runtime, OpaqueIdsDifferAndFailWithTheRandomSource) {
    auto first = opaque_id("resume", secure_fill());
    auto second = opaque_id("resume", secure_fill());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_TRUE(std::regex_match(*first, std::regex("resume-[0-9]+-[0-9a-f]{16}"))) << *first;
    EXPECT_NE(*first, *second);
    // Zero random bytes leave the counter alone: still 16 digits, still distinct.
    auto low = opaque_id("req", zero_fill()), next = opaque_id("req", zero_fill());
    EXPECT_TRUE(std::regex_match(*low, std::regex("req-[0-9]+-0000000000[0-9a-f]{6}"))) << *low;
    EXPECT_NE(*low, *next);
    auto failed = opaque_id("sub", [](uint8_t *, size_t) -> Status { return make_error("getrandom: no entropy"); });
    ASSERT_FALSE(failed.ok());
    // The random source's error text is passed through unchanged.
    EXPECT_EQ(failed.error(), "getrandom: no entropy");
}

TEST_F(Runtime, DigestIsFnv1aOfTheSortedCompactText) {
    // The two objects get the same members in opposite insertion orders. The equal digests show
    // that member order does not change the digest, and a string of non-ASCII bytes is included in
    // what is hashed.
    Json one = Json::object(), two = Json::object();
    one["b"] = nullptr;
    one["a"] = Json::array({1, "\xC3\xA9"});
    two["a"] = Json::array({1, "\xC3\xA9"});
    two["b"] = nullptr;
    EXPECT_EQ(digest(one), "956f6b71de8fc350");
    EXPECT_EQ(digest(two), digest(one));
    EXPECT_NE(digest(Json{{"a", 1}}), digest(Json{{"a", 2}}));
}

TEST_F(Runtime, AuditRowsCarrySortedSummariesAndAPoisonedLockIsARetryableError) {
    int64_t before = now();
    ASSERT_TRUE(m_runtime->audit("ses-1", "converter.scope.open", std::string("scope-1"), Json{{"z", 1}, {"path_name", "a"}}).ok());
    ASSERT_TRUE(m_runtime->audit("host", "converter.plan.decide", std::nullopt, Json::object()).ok());
    {
        Database db = open_db();
        auto rows = db.prepare("SELECT session_id,method,object_id,summary_json,created_at FROM audit_events ORDER BY event_id")
                        .release_value();
        ASSERT_TRUE(rows.step().value());
        EXPECT_EQ(rows.column_text(0).value(), "ses-1");
        EXPECT_EQ(rows.column_text(1).value(), "converter.scope.open");
        EXPECT_EQ(rows.column_text(2).value(), "scope-1");
        // The summary is stored as compact text with its keys sorted, so "path_name" comes before
        // "z" although it was given second.
        EXPECT_EQ(rows.column_text(3).value(), R"({"path_name":"a","z":1})");
        EXPECT_GE(rows.column_int64(4).value(), before);
        ASSERT_TRUE(rows.step().value());
        // A std::nullopt object id is stored as NULL.
        EXPECT_TRUE(rows.column_is_null(2));
    }
    // After the store is poisoned, audit fails with the retryable engine_unavailable error under
    // agent.state.database, not with the underlying lock error.
    m_jobs->store()->poison();
    auto failed = m_runtime->audit("ses-1", "m", std::nullopt, Json::object());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), AgentMethodError::make("engine_unavailable", "agent.state.database", true));
}
