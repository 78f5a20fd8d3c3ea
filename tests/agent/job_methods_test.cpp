// converter.job.get, .list, .cancel and .retry over a backend in memory: ownership, redaction,
// paging and the backend's answers.
#include <gtest/gtest.h>

#include "agent_jobs_fixture.h"
#include "core/sqlite.h"

using namespace vaxo;

namespace {

// Adds helpers that read list replies and the agent's own state database, so paging tests can
// compare a cursor with the real rowid of a remembered job.
class JobMethods : public AgentJobsFixture {
protected:
    // The ids of a list page, in order.
    static std::vector<std::string> ids_of(const Json &reply) {
        // Collects each item's job_id in reply order, so tests can check both which jobs a page
        // holds and that the newest comes first.
        std::vector<std::string> ids;
        for (const Json &item : reply["result"]["items"])
            ids.push_back(item["job_id"]);
        return ids;
    }
    // Owns jobs job-1 .. job-N, remembered in that order.
    void own_jobs(int count) {
        // Remembering in ascending order makes job-N the newest, so it heads every list page, and
        // job-1 is the oldest and ends the last page.
        for (int i = 1; i <= count; ++i)
            own_job(job_value("job-" + std::to_string(i), "queued"));
    }
    // Opens its own connection to the database file and reads the rowid of the job's agent_jobs
    // row, which is the number a list cursor carries as decimal text.
    int64_t rowid_of(const std::string &job_id) {
        Database db = Database::open(database_path()).release_value();
        auto query = db.prepare("SELECT rowid FROM agent_jobs WHERE job_id=?1").release_value();
        EXPECT_TRUE(query.bind(1, job_id).ok());
        EXPECT_TRUE(query.step().value());
        return query.column_int64(0).value();
    }
};

// Retry needs an idempotency key besides the job id, so it gets its own parameters; both sets aim
// at job-1, the job each test owns.
const Json kJobParams{{"job_id", "job-1"}};
const Json kRetryParams{{"job_id", "job-1"}, {"idempotency_key", "k"}};

}  // namespace

// Four kinds of id must give identical error data: a job another session owns, an unknown id, a
// job the backend holds that no session remembered, and a number in place of a string. A caller
// therefore cannot learn whether a job exists by probing ids.
TEST_F(JobMethods, AnotherSessionsJobAnswersExactlyAsAMissingOne) {
    own_job(job_value("job-1", "failed"));
    m_backend->put_job(job_value("job-page", "running"));  // started from the page: nobody's
    std::string other = open_session(kJobsNow)["session_id"];
    const Json not_found = agent_error("job_not_found", "agent.job.not_found", false);
    struct Case {
        const char *method;
        Json params;
    };
    const Case cases[] = {{"converter.job.get", kJobParams}, {"converter.job.cancel", kJobParams},
                          {"converter.job.retry", kRetryParams}, {"converter.report.get", kJobParams},
                          {"converter.artifact.get", kJobParams}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        // The other session asks for job-1, which belongs to the fixture's session.
        EXPECT_EQ(error_data(call_as(other, c.method, c.params)), not_found);
        Json missing = c.params;
        missing["job_id"] = "job-none";
        EXPECT_EQ(error_data(call_method(c.method, missing)), not_found);
        missing["job_id"] = "job-page";
        EXPECT_EQ(error_data(call_method(c.method, missing)), not_found);
        // A non-string job_id gets the same not-found answer, not a parameter error.
        missing["job_id"] = 42;
        EXPECT_EQ(error_data(call_method(c.method, missing)), not_found);
    }
    // The other session sees an empty page with a null cursor even though the backend holds two
    // jobs.
    EXPECT_EQ(call_as(other, "converter.job.list")["result"], Json({{"items", Json::array()}, {"next_cursor", nullptr}}));
    // The backend was never asked about a job the session does not own.
    EXPECT_TRUE(m_backend->calls().empty());
    // The owning session still lists job-1; job-page is absent because it was put straight into
    // the backend and never remembered by a session.
    EXPECT_EQ(ids_of(call_method("converter.job.list")), std::vector<std::string>{"job-1"});
}

// The stored record carries an output path in stdout and an input path, and both are replaced in
// the answer. Only the input's last component survives, as input_name.
TEST_F(JobMethods, GetAnswersTheRedactedRecord) {
    own_job(job_value("job-1", "ready", {{"stdout", R"({"output_path":"/secret/out.glb"})"}, {"input", "/data/in/city.osgb"}}));
    Json job = call_method("converter.job.get", kJobParams)["result"];
    Json expected = job_value("job-1", "ready");
    for (const char *gone : {"stdout", "stderr", "input"})
        expected.erase(gone);
    expected["input_name"] = "city.osgb";
    EXPECT_EQ(job, expected);
    // The input's directory must not appear anywhere in the serialized answer, not only under the
    // removed keys.
    EXPECT_EQ(dump_compact(job).find("/data/in"), std::string::npos);
}

// Each backend failure carries text with a path. The agent turns it into engine_unavailable with a
// per-method message key and retryable set to true, and it drops the text entirely, with no
// details member.
TEST_F(JobMethods, BackendAnswersBecomeTheAgentsErrors) {
    own_job(job_value("job-1", "failed"));
    struct Case {
        const char *method;
        Json params;
        const char *operation;  // made to fail with a text that must not reach the agent
        Json expected;
    };
    // The list case fails through the backend's "get" operation, because listing reads each owned
    // job from the backend.
    const Case cases[] = {
        {"converter.job.get", kJobParams, "get", agent_error("engine_unavailable", "agent.job.get_failed", true)},
        {"converter.job.list", Json::object(), "get", agent_error("engine_unavailable", "agent.job.list_failed", true)},
        {"converter.job.cancel", kJobParams, "cancel", agent_error("engine_unavailable", "agent.job.cancel_failed", true)},
        {"converter.job.retry", kRetryParams, "retry", agent_error("engine_unavailable", "agent.job.retry_failed", true)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        m_backend->fail(c.operation, "jobs database lock poisoned at /secret/jobs.sqlite3");
        Json reply = call_method(c.method, c.params);
        EXPECT_EQ(error_data(reply), c.expected);
        EXPECT_EQ(reply.dump().find("secret"), std::string::npos);
        EXPECT_FALSE(reply["error"]["data"].contains("details"));
        // An empty text clears the failure, so the next case starts from a working backend.
        m_backend->fail(c.operation, "");
    }
}

// Ownership is kept in the agent's database, but the record comes from the backend. A remembered
// job the backend has dropped answers not_found to get and retry, and list skips it.
TEST_F(JobMethods, AJobTheStoreNoLongerHasIsNotFoundOrSkipped) {
    own_jobs(3);
    m_backend->remove_job("job-2");
    EXPECT_EQ(error_data(call_method("converter.job.get", {{"job_id", "job-2"}})),
              agent_error("job_not_found", "agent.job.not_found", false));
    // Even with a numeric idempotency key the answer is not_found.
    EXPECT_EQ(error_data(call_method("converter.job.retry", {{"job_id", "job-2"}, {"idempotency_key", 1}})),
              agent_error("job_not_found", "agent.job.not_found", false));
    // With limit 2 the page covers the rows of job-3 and job-2. The backend no longer has job-2,
    // so the page shows one item, but the cursor is still job-2's rowid. Paging follows the stored
    // rows, not the items returned.
    Json page = call_method("converter.job.list", {{"limit", 2}});
    // The page of two rows holds one job, and still points further.
    EXPECT_EQ(ids_of(page), std::vector<std::string>{"job-3"});
    EXPECT_EQ(page["result"]["next_cursor"], std::to_string(rowid_of("job-2")));
    // Continuing strictly below job-2's rowid reaches job-1.
    EXPECT_EQ(ids_of(call_method("converter.job.list", {{"limit", 2}, {"cursor", page["result"]["next_cursor"]}})),
              std::vector<std::string>{"job-1"});
}

// Default and clamping of limit. An absent limit gives 50, and so does anything that is not a
// whole number within 64-bit range, such as 2.5, the text "10" or the largest unsigned 64-bit
// value. Zero and negative limits clamp up to 1, and limits above 100 clamp down to 100.
TEST_F(JobMethods, ListPageSizeIsClamped) {
    own_jobs(101);
    struct Case {
        const char *name;
        Json limit;  // null: absent
        size_t items;
    };
    const Case cases[] = {{"absent", nullptr, 50}, {"zero", 0, 1},     {"negative", -5, 1},  {"above", 500, 100},
                          {"fraction", 2.5, 50},   {"text", "10", 50}, {"exact", 100, 100}, {"huge", 18446744073709551615ULL, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json params = Json::object();
        if (!c.limit.is_null())
            params["limit"] = c.limit;
        Json page = call_method("converter.job.list", params);
        EXPECT_EQ(page["result"]["items"].size(), c.items);
        EXPECT_EQ(ids_of(page).front(), "job-101");  // newest submission first
        // With 101 owned jobs every page size leaves older rows, so each case must return a string
        // cursor.
        EXPECT_TRUE(page["result"]["next_cursor"].is_string());
    }
}

// A cursor appears only when a row beyond the limit exists. Five jobs with limit 5 end paging,
// while limit 4 leaves one job for a second page.
TEST_F(JobMethods, ListPagesContinueStrictlyOlder) {
    own_jobs(5);
    // Exactly L owned jobs: no next page.
    Json all = call_method("converter.job.list", {{"limit", 5}});
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"job-5", "job-4", "job-3", "job-2", "job-1"}));
    EXPECT_TRUE(all["result"]["next_cursor"].is_null());
    // L + 1: the cursor is the rowid of the L-th, and the next page holds the last one.
    Json first = call_method("converter.job.list", {{"limit", 4}});
    // The cursor is the rowid of the last row on the page. Here limit 4 gives job-5 down to job-2,
    // so the cursor is job-2's rowid.
    EXPECT_EQ(first["result"]["next_cursor"], std::to_string(rowid_of("job-2")));
    Json second = call_method("converter.job.list", {{"limit", 4}, {"cursor", first["result"]["next_cursor"]}});
    EXPECT_EQ(ids_of(second), std::vector<std::string>{"job-1"});
    EXPECT_TRUE(second["result"]["next_cursor"].is_null());
}

// A cursor is accepted only as a string of decimal digits, optionally signed, that fits in 64
// bits. Other values are ignored and the page starts at the newest job. A negative cursor is read,
// and since no rowid lies below it the page is empty.
TEST_F(JobMethods, ACursorIsReadOnlyWhenItIsAWholeDecimalText) {
    own_jobs(5);
    // This is job-4's rowid with a leading plus sign. The sign is accepted, so the page begins
    // just below job-4, at job-3.
    std::string below_four = "+" + std::to_string(rowid_of("job-4"));
    struct Case {
        Json cursor;
        std::string newest;
    };
    // The JSON number 3, a leading space and a bare sign are not cursors, so each of these cases
    // starts at job-5.
    const Case cases[] = {{below_four, "job-3"}, {"abc", "job-5"}, {"", "job-5"},  {" 3", "job-5"}, {3, "job-5"},
                          {"-1", ""},           {"+", "job-5"},   {"99999999999999999999", "job-5"},
                          {"9223372036854775807", "job-5"}, {"-9223372036854775808", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cursor.dump());
        auto ids = ids_of(call_method("converter.job.list", {{"cursor", c.cursor}}));
        // An empty page is compared as the empty string, which the negative cursors expect.
        EXPECT_EQ(ids.empty() ? "" : ids.front(), c.newest);
    }
}

// The cancelling answer is built only from the backend's yes. When the backend refuses, the agent
// reports a state conflict that is not retryable.
TEST_F(JobMethods, CancelAnswersCancellingOnlyWhenTheBackendMarkedIt) {
    own_job(job_value("job-1", "running"));
    EXPECT_EQ(call_method("converter.job.cancel", kJobParams)["result"], Json({{"job_id", "job-1"}, {"status", "cancelling"}}));
    m_backend->set_cancel_answer(false);
    EXPECT_EQ(error_data(call_method("converter.job.cancel", kJobParams)),
              agent_error("job_state_conflict", "agent.job.cannot_cancel", false));
}

TEST_F(JobMethods, RetryAnswersTheRedactedRecordTheBackendReturns) {
    own_job(job_value("job-1", "failed"));
    // The backend's retry answer is what the agent redacts and returns. The agent does not read
    // the job again.
    m_backend->set_retry_answer(job_value("job-1", "queued", {{"message", "queued for retry"}}));
    Json job = call_method("converter.job.retry", kRetryParams)["result"];
    EXPECT_EQ(job["status"], "queued");
    EXPECT_EQ(job["message"], "queued for retry");
    // input_name is derived from the input path that job_value puts into the record.
    EXPECT_EQ(job["input_name"], "job-1.obj");
    EXPECT_FALSE(job.contains("stderr"));
    // Not deduplicated: a repeat asks the backend again.
    (void)call_method("converter.job.retry", kRetryParams);
    // Counts the retry calls the backend saw: one per request, since no key deduplicates them.
    int retries = 0;
    for (const auto &seen : m_backend->calls())
        retries += seen.operation == "retry";
    EXPECT_EQ(retries, 2);
}

// A poisoned state-database lock fails each job method with the same retryable state error. That
// includes list, which needs no job id.
TEST_F(JobMethods, APoisonedDatabaseLockFailsEveryJobMethodRetryably) {
    own_job(job_value("job-1", "failed"));
    m_jobs->store()->poison();
    const std::pair<const char *, Json> cases[] = {{"converter.job.get", kJobParams},
                                                   {"converter.job.list", Json::object()},
                                                   {"converter.job.cancel", kJobParams},
                                                   {"converter.job.retry", kRetryParams}};
    for (const auto &[method, params] : cases) {
        SCOPED_TRACE(method);
        EXPECT_EQ(error_data(call_method(method, params)), agent_error("engine_unavailable", "agent.state.database", true));
    }
    // The ownership lookup in the state database fails before any backend call is made.
    EXPECT_TRUE(m_backend->calls().empty());
}
