// Submission of approved plans: one job per idempotency key, replays, conflicts, the approval's
// consumption and release, and concurrent submissions with the backend held mid-call.
#include <sys/stat.h>

#include <future>
#include <thread>

#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/plan_methods.h"
#include "plans_fixture.h"

using namespace vaxo;

namespace {

class Submit : public PlansFixture {
protected:
    void SetUp() override {
        PlansFixture::SetUp();
        m_session = open_session(kStart)["session_id"];
    }
    Json approved_plan(Json overrides = Json::object()) {
        Json plan = create_plan(m_session, std::move(overrides))["result"];
        EXPECT_TRUE(m_runtime->decide_plan(plan["plan_id"], "approved", m_clock.load()).ok());
        return plan;
    }
    int64_t agent_jobs() {
        return m_jobs->store()
            ->write_synced([](Database &db) -> Result<int64_t> {
                auto count = TRY(db.prepare("SELECT COUNT(*) FROM agent_jobs"));
                TRY(count.step());
                return count.column_int64(0);
            })
            .value();
    }
    std::string m_session;
};

TEST_F(Submit, AnApprovedPlanBecomesOneJobPerKey) {
    Json plan = create_plan(m_session)["result"];
    // Pending is stale; once the user approves, the same submission goes through.
    EXPECT_EQ(message_key_of(submit(m_session, plan, "k1")), "agent.approval.stale");
    ASSERT_TRUE(m_runtime->decide_plan(plan["plan_id"], "approved", kStart).ok());
    Json first = submit(m_session, plan, "k1");
    EXPECT_EQ(first["result"], Json({{"created_at", 1234}, {"job_id", "job-1"}, {"status", "queued"}}));
    ASSERT_EQ(m_backend->requests().size(), 1u);
    // The plan's request, and the object its input was when the plan was made.
    auto stored = load_plan(*m_runtime, m_session, plan["plan_id"]).value();
    ASSERT_TRUE(stored->confinement);
    struct stat input {};
    ASSERT_EQ(stat(stored->request["input"].get<std::string>().c_str(), &input), 0);
    EXPECT_EQ(stored->confinement->input_inode, input.st_ino);
    EXPECT_EQ(stored->confinement->root, m_tree + "/in");
    Json expected = stored->request;
    expected["confined"] = confinement_to_json(*stored->confinement);
    EXPECT_EQ(m_backend->requests()[0], expected);
    EXPECT_TRUE(owns_job(*m_runtime, m_session, "job-1").value());
    EXPECT_FALSE(owns_job(*m_runtime, "ses-other", "job-1").value());

    // The same key replays, even with a wrong approval id and after the approval expired.
    Json replay = submit(m_session, plan, "k1");
    EXPECT_EQ(replay["result"], Json({{"idempotent_replay", true}, {"job_id", "job-1"}, {"status", "accepted"}}));
    m_clock = kStart + 5000;
    Json wrong_approval = plan;
    wrong_approval["approval_id"] = "approval-none";
    EXPECT_EQ(submit(m_session, wrong_approval, "k1")["result"]["job_id"], "job-1");
    // Another key finds the approval consumed.
    EXPECT_EQ(message_key_of(submit(m_session, plan, "k2")), "agent.approval.required");
    EXPECT_EQ(m_backend->requests().size(), 1u);

    // A plan with an equal request replays under the same key; another request conflicts.
    m_clock = kStart;
    Json twin = create_plan(m_session)["result"];
    EXPECT_EQ(submit(m_session, twin, "k1")["result"]["idempotent_replay"], true);
    Json other = create_plan(m_session, {{"overwrite", true}})["result"];
    Json conflict = submit(m_session, other, "k1");
    EXPECT_EQ(message_key_of(conflict), "agent.job.idempotency_conflict");
    EXPECT_EQ(conflict["error"]["data"]["error_code"], "idempotency_conflict");

    // The same key in another session is a fresh key there; that session cannot use this plan.
    std::string second = open_session(kStart)["session_id"];
    EXPECT_EQ(message_key_of(submit(second, plan, "k1")), "agent.plan.not_found");

    auto rows = audit_rows();
    int submissions = 0;
    for (auto &row : rows) {
        if (std::get<0>(row) != "converter.job.submit")
            continue;
        ++submissions;
        EXPECT_EQ(std::get<1>(row), "job-1");
        EXPECT_EQ(Json::parse(std::get<2>(row)), Json({{"digest", plan["plan_digest"]}, {"plan_id", plan["plan_id"]}}));
    }
    EXPECT_EQ(submissions, 1);

    // There, the key is fresh: the other session's own plan under it makes a new job.
    Json theirs = create_plan(second)["result"];
    ASSERT_TRUE(m_runtime->decide_plan(theirs["plan_id"], "approved", kStart).ok());
    EXPECT_EQ(submit(second, theirs, "k1")["result"]["job_id"], "job-2");
}

// A plan an earlier version stored, before plans held their input to the object found when they
// were made, can never be held to it: the window neither offers nor approves it, and its
// submission tells the agent to plan again instead of claiming the input changed.
TEST_F(Submit, APlanStoredBeforeInputsWereHeldIsNeitherOfferedNorApprovedNorSubmitted) {
    Json earlier = create_plan(m_session)["result"];
    Json current = create_plan(m_session)["result"];
    auto stored_as_earlier = [&](const std::string &sql) {
        return m_jobs->store()->write_synced([&](Database &db) -> Status {
            auto update = TRY(db.prepare(sql));
            TRY(update.bind(1, earlier["plan_id"].get<std::string>()));
            return update.run();
        });
    };
    ASSERT_TRUE(stored_as_earlier("UPDATE conversion_plans SET input_confinement=NULL WHERE plan_id=?1").ok());

    auto listed = m_runtime->pending_approvals();
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["plan_id"], current["plan_id"]);
    EXPECT_EQ(m_runtime->decide_plan(earlier["plan_id"], "approved", kStart).error(), kPlanAgainText);

    // Approved by the earlier version before it was replaced: still refused, and the approval and
    // the key are left as they were.
    ASSERT_TRUE(stored_as_earlier("UPDATE approvals SET decision='approved' WHERE plan_id=?1").ok());
    Json refused = submit(m_session, earlier, "k-earlier");
    EXPECT_EQ(refused["error"]["data"], Json({{"error_code", "plan_invalid"},
                                               {"message_key", "agent.plan.create_again"},
                                               {"retryable", false}}))
        << refused.dump();
    EXPECT_TRUE(m_backend->requests().empty());
    auto untouched = m_jobs->store()->write_synced([&](Database &db) -> Result<int64_t> {
        auto count = TRY(db.prepare("SELECT (SELECT COUNT(*) FROM approvals WHERE plan_id=?1 AND consumed_at IS NULL)"
                                    " + (SELECT COUNT(*) FROM idempotency_keys)"));
        TRY(count.bind(1, earlier["plan_id"].get<std::string>()));
        TRY(count.step());
        return count.column_int64(0);
    });
    EXPECT_EQ(untouched.value_or(-1), 1);

    // The plan made again goes through.
    ASSERT_TRUE(m_runtime->decide_plan(current["plan_id"], "approved", kStart).ok());
    Json accepted = submit(m_session, current, "k-current");
    EXPECT_TRUE(accepted.contains("result")) << accepted.dump();
}

TEST_F(Submit, KeysAreCheckedBeforeThePlan) {
    Json plan = approved_plan();
    struct Row {
        Json plan_id, key;
        const char *message_key;
    };
    const std::vector<Row> rows = {
        {"plan-none", "", "agent.job.idempotency_invalid"},
        {"plan-none", std::string(257, 'k'), "agent.job.idempotency_invalid"},
        {"plan-none", 7, "agent.job.idempotency_invalid"},
        {"plan-none", "k", "agent.plan.not_found"},
        {plan["plan_id"], std::string(256, 'k'), ""},
    };
    for (const Row &row : rows) {
        Json reply = call("converter.job.submit",
                          session_params(m_session, {{"plan_id", row.plan_id}, {"approval_id", plan["approval_id"]},
                                                     {"idempotency_key", row.key}}),
                          kStart);
        EXPECT_EQ(message_key_of(reply), row.message_key) << row.key.dump().substr(0, 20);
        if (reply.contains("error")) {
            EXPECT_EQ(reply["error"]["data"]["error_code"], "plan_invalid");
        }
    }
}

TEST_F(Submit, TheApprovalExpiresNineHundredSecondsAfterTheCreation) {
    Json on_time = approved_plan();
    Json late = approved_plan();
    m_clock = kStart + 900;
    EXPECT_TRUE(submit(m_session, on_time, "a").contains("result"));
    m_clock = kStart + 901;
    EXPECT_EQ(message_key_of(submit(m_session, late, "b")), "agent.approval.stale");
    Json rejected = create_plan(m_session)["result"];
    ASSERT_TRUE(m_runtime->decide_plan(rejected["plan_id"], "rejected", m_clock.load()).ok());
    EXPECT_EQ(message_key_of(submit(m_session, rejected, "c")), "agent.approval.stale");
}

TEST_F(Submit, ARefusedSubmissionReleasesTheApproval) {
    Json plan = approved_plan({{"params", nullptr}});
    m_backend->refuse(true);
    Json refused = submit(m_session, plan, "k");
    EXPECT_EQ(refused["error"]["data"],
              Json({{"error_code", "engine_unavailable"}, {"message_key", "agent.job.submit_failed"}, {"retryable", true}}));
    // The backend's text never reaches the agent.
    EXPECT_EQ(dump_compact(refused).find("conversion params"), std::string::npos);
    m_backend->refuse(false);
    EXPECT_EQ(submit(m_session, plan, "k")["result"]["job_id"], "job-1");
    EXPECT_EQ(agent_jobs(), 1);
}

TEST_F(Submit, ConcurrentSubmissionsOfOneApprovalCreateOneJob) {
    Json plan = approved_plan();
    m_backend->hold();
    Json first_reply, second_reply;
    std::thread first([&] { first_reply = submit(m_session, plan, "first"); });
    ASSERT_TRUE(m_backend->wait_entered(1));
    // With the backend stalled mid-call, the runtime still answers: the other submission (same
    // key or another), a new plan, and the window's queue.
    second_reply = submit(m_session, plan, "second");
    Json same_key = submit(m_session, plan, "first");
    Json another = create_plan(m_session);
    auto queue = m_runtime->pending_approvals();
    m_backend->release();
    first.join();

    EXPECT_EQ(first_reply["result"]["job_id"], "job-1");
    EXPECT_EQ(message_key_of(second_reply), "agent.approval.required");
    // The first holds its key until it is recorded.
    EXPECT_EQ(message_key_of(same_key), "agent.job.submit_in_progress");
    EXPECT_TRUE(another.contains("result"));
    EXPECT_TRUE(queue.ok());
    EXPECT_EQ(m_backend->requests().size(), 1u);
    EXPECT_EQ(agent_jobs(), 1);
}

TEST_F(Submit, ManyThreadsOneApproval) {
    Json plan = approved_plan();
    std::vector<Json> replies(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i)
        threads.emplace_back([&, i] { replies[i] = submit(m_session, plan, i % 2 ? "odd" : "even"); });
    for (auto &thread : threads)
        thread.join();
    int jobs = 0;
    for (const Json &reply : replies)
        jobs += reply.contains("result") && !reply["result"].contains("idempotent_replay");
    EXPECT_EQ(jobs, 1);
    EXPECT_EQ(m_backend->requests().size(), 1u);
}

TEST_F(Submit, OneKeyOverTwoPlansOfOneDigestGivesOneJob) {
    Json plan = approved_plan();
    Json twin = approved_plan();
    ASSERT_EQ(plan["plan_digest"], twin["plan_digest"]);
    m_backend->hold();
    Json first_reply;
    std::thread first([&] { first_reply = submit(m_session, plan, "k"); });
    ASSERT_TRUE(m_backend->wait_entered(1));
    // The key is taken while the first submission is still inside the backend.
    auto second = std::async(std::launch::async, [&] { return submit(m_session, twin, "k"); });
    bool answered_at_once = second.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    m_backend->release();
    first.join();
    Json second_reply = second.get();

    EXPECT_TRUE(answered_at_once);
    EXPECT_EQ(first_reply["result"]["job_id"], "job-1");
    EXPECT_EQ(second_reply["error"]["data"], Json({{"error_code", "engine_unavailable"},
                                                   {"message_key", "agent.job.submit_in_progress"},
                                                   {"retryable", true}}));
    EXPECT_EQ(m_backend->requests().size(), 1u);
    EXPECT_EQ(agent_jobs(), 1);
    // Once the first is recorded, the retry is a replay of its job.
    EXPECT_EQ(submit(m_session, twin, "k")["result"]["job_id"], "job-1");
}

TEST_F(Submit, AJobWhoseOwnerCannotBeWrittenIsCancelled) {
    Json plan = approved_plan();
    auto exec = [&](const char *sql) {
        ASSERT_TRUE(m_jobs->store()->write_synced([&](Database &db) { return db.exec(sql); }).ok());
    };
    exec("CREATE TEMP TRIGGER no_owner BEFORE INSERT ON agent_jobs BEGIN SELECT RAISE(ABORT, 'full'); END");
    Json failed = submit(m_session, plan, "k");
    EXPECT_EQ(message_key_of(failed), "agent.state.database");
    EXPECT_EQ(m_backend->cancelled(), std::vector<std::string>{"job-1"});
    EXPECT_EQ(agent_jobs(), 0);

    // Neither the key nor the approval holds on to the cancelled job: the retry makes one it owns.
    exec("DROP TRIGGER no_owner");
    EXPECT_EQ(submit(m_session, plan, "k")["result"]["job_id"], "job-2");
    EXPECT_TRUE(owns_job(*m_runtime, m_session, "job-2").value());
    EXPECT_EQ(m_backend->cancelled().size(), 1u);
}

TEST_F(Submit, AReservationLeftByAnEndedHostAnswersInProgressOnlyForAWhile) {
    Json plan = approved_plan();
    // What a host that ended between the reservation and the job's record leaves behind.
    ASSERT_TRUE(m_jobs->store()
                    ->write_synced([&](Database &db) -> Status {
                        auto consume = TRY(db.prepare("UPDATE approvals SET consumed_at=?1 WHERE approval_id=?2"));
                        TRY(consume.bind(1, kStart));
                        TRY(consume.bind(2, plan["approval_id"].get<std::string>()));
                        TRY(consume.run());
                        auto reserve = TRY(db.prepare(
                            "INSERT INTO idempotency_keys(session_id,idempotency_key,request_digest,job_id,created_at) "
                            "VALUES (?1,'k',?2,'',?3)"));
                        TRY(reserve.bind(1, m_session));
                        TRY(reserve.bind(2, plan["plan_digest"].get<std::string>()));
                        TRY(reserve.bind(3, kStart));
                        return reserve.run();
                    })
                    .ok());
    m_clock = kStart + 10;
    EXPECT_EQ(message_key_of(submit(m_session, plan, "k")), "agent.job.submit_in_progress");
    // Long after any submission could still be running, the answer is final, not "in progress".
    m_clock = kStart + 301;
    Json late = submit(m_session, plan, "k");
    EXPECT_EQ(message_key_of(late), "agent.approval.required");
    EXPECT_FALSE(late["error"]["data"]["retryable"].get<bool>());
    EXPECT_TRUE(m_backend->requests().empty());
}

}  // namespace
