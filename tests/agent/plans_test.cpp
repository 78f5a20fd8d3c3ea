// Plans and their approvals: creation inside scopes for a direction the engine offers, preview,
// the agent's own rejection, and the window's queue of pending approvals with its decisions.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "agent_api/methods/plan_methods.h"
#include "plans_fixture.h"

using namespace vaxo;

namespace {

class Plans : public PlansFixture {
protected:
    void SetUp() override {
        PlansFixture::SetUp();
        m_session = open_session(kStart)["session_id"];
    }
    std::string m_session;
};

std::string error_code_of(const Json &reply) { return reply["error"]["data"]["error_code"].get<std::string>(); }

TEST_F(Plans, APlanInsideTheScopesWaitsForTheUser) {
    Json reply = create_plan(m_session);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    Json plan = reply["result"];
    EXPECT_EQ(plan["input_name"], "model.glb");
    EXPECT_EQ(plan["output_name"], "tiles");
    EXPECT_EQ(plan["requires_approval"], true);
    EXPECT_EQ(plan["status"], "previewed");
    EXPECT_EQ(plan["plan_id"].get<std::string>().rfind("plan-", 0), 0u);
    EXPECT_EQ(plan["approval_id"].get<std::string>().rfind("approval-", 0), 0u);

    auto stored = load_plan(*m_runtime, m_session, plan["plan_id"]);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    EXPECT_EQ((*stored)->request, Json({{"format", "glb"},
                                        {"input", m_tree + "/in/model.glb"},
                                        {"output", m_tree + "/out/tiles"},
                                        {"overwrite", false},
                                        {"params", Json::object()},
                                        {"to", "3dtiles"}}));
    EXPECT_EQ(plan["plan_digest"], (*stored)->digest);
    // Another session cannot read it.
    EXPECT_FALSE(load_plan(*m_runtime, "ses-other", plan["plan_id"]).value().has_value());

    // The same request again: the same digest, new identifiers.
    Json again = create_plan(m_session)["result"];
    EXPECT_EQ(again["plan_digest"], plan["plan_digest"]);
    EXPECT_NE(again["plan_id"], plan["plan_id"]);
    // overwrite as a string is false; params are kept whatever their type.
    Json loose = create_plan(m_session, {{"overwrite", "true"}, {"params", Json::array({1})}})["result"];
    EXPECT_NE(loose["plan_digest"], plan["plan_digest"]);
    EXPECT_EQ((*load_plan(*m_runtime, m_session, loose["plan_id"]).value()).request["params"], Json::array({1}));

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<0>(rows[0]), "converter.plan.create");
    EXPECT_EQ(std::get<1>(rows[0]), plan["plan_id"]);
    EXPECT_EQ(Json::parse(std::get<2>(rows[0])),
              Json({{"digest", plan["plan_digest"]}, {"source", "glb"}, {"target", "3dtiles"}}));
}

TEST_F(Plans, CreationRefusalsInTheirOrder) {
    struct Row {
        Json overrides;
        const char *code, *key;
    };
    const std::vector<Row> rows = {
        {{{"src_format", ""}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        {{{"src_format", 5}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        {{{"dst_format", 42}, {"input_scope_id", 1}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        {{{"dst_format", ""}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        // the manifest's own capitals never match, nor a status outside the three
        {{{"dst_format", "OBJ"}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        {{{"src_format", "obj"}, {"dst_format", "glb"}}, "capability_unavailable", "agent.plan.direction_unavailable"},
        {{{"input_scope_id", 1}, {"output_scope_id", 2}}, "scope_denied", "agent.scope.input_missing"},
        {{{"output_scope_id", nullptr}}, "scope_denied", "agent.scope.output_missing"},
        {{{"input_scope_id", ""}}, "scope_denied", "agent.scope.unknown"},
        {{{"input", "../outside/secret.glb"}}, "scope_denied", "agent.scope.path_escape"},
        {{{"input", "missing.glb"}}, "scope_denied", "agent.input.not_found"},
        {{{"output", "no/such/dir/tiles"}}, "scope_denied", "agent.output.parent_not_found"},
    };
    for (const Row &row : rows) {
        Json reply = create_plan(m_session, row.overrides);
        EXPECT_EQ(message_key_of(reply), row.key) << row.overrides.dump();
        if (reply.contains("error")) {
            EXPECT_EQ(error_code_of(reply), row.code) << row.overrides.dump();
        }
    }
    // obj → gltf is "implemented": usable; the input must exist for it.
    ASSERT_TRUE(write_file(m_tree + "/in/a.obj", "o").ok());
    EXPECT_TRUE(create_plan(m_session, {{"src_format", "OBJ"}, {"dst_format", "gltf"}, {"input", "a.obj"}}).contains("result"));
    EXPECT_EQ(audit_rows().size(), 1u);
}

TEST_F(Plans, WithoutTheEngineNoPlanCanBeMade) {
    m_runtime = make_runtime(unavailable_engine_manifest());
    m_session = open_session(kStart)["session_id"];
    EXPECT_EQ(message_key_of(create_plan(m_session)), "agent.plan.direction_unavailable");
}

TEST_F(Plans, PreviewAndTheAgentsOwnRejection) {
    Json plan = create_plan(m_session)["result"];
    auto preview = [&](const Json &plan_id) {
        return call("converter.plan.preview", session_params(m_session, {{"plan_id", plan_id}}), kStart);
    };
    auto decide = [&](const Json &plan_id, const Json &approval_id, const Json &decision) {
        return call("converter.plan.approve",
                    session_params(m_session, {{"plan_id", plan_id}, {"approval_id", approval_id}, {"decision", decision}}),
                    kStart);
    };
    m_clock = kStart + 10;
    Json previewed = preview(plan["plan_id"]);
    EXPECT_EQ(previewed["result"], Json({{"approval_id", plan["approval_id"]},
                                         {"input_name", "model.glb"},
                                         {"output_name", "tiles"},
                                         {"plan_digest", plan["plan_digest"]},
                                         {"plan_id", plan["plan_id"]},
                                         {"status", "previewed"}}));
    auto updated_at = m_jobs->store()->write_synced([&](Database &db) -> Result<int64_t> {
        auto query = TRY(db.prepare("SELECT updated_at FROM conversion_plans WHERE plan_id=?1"));
        TRY(query.bind(1, plan["plan_id"].get<std::string>()));
        TRY(query.step());
        return query.column_int64(0);
    });
    EXPECT_EQ(updated_at.value(), kStart + 10);
    EXPECT_EQ(message_key_of(preview("plan-none")), "agent.plan.not_found");
    EXPECT_EQ(message_key_of(preview(7)), "agent.plan.not_found");

    // Only the user approves; the decision is read before the plan.
    EXPECT_EQ(message_key_of(decide("plan-none", "x", "approved")), "agent.approval.host_required");
    EXPECT_EQ(message_key_of(decide(plan["plan_id"], plan["approval_id"], "Rejected")), "agent.approval.decision_invalid");
    EXPECT_EQ(message_key_of(decide(plan["plan_id"], plan["approval_id"], true)), "agent.approval.decision_invalid");
    Json other = create_plan(m_session)["result"];
    EXPECT_EQ(message_key_of(decide(other["plan_id"], plan["approval_id"], "rejected")), "agent.approval.stale");
    EXPECT_EQ(decide(plan["plan_id"], plan["approval_id"], "rejected")["result"],
              Json({{"approval_id", plan["approval_id"]}, {"decision", "rejected"}, {"plan_id", plan["plan_id"]}}));
    EXPECT_EQ(message_key_of(decide(plan["plan_id"], plan["approval_id"], "rejected")), "agent.approval.stale");
    // A rejected plan still previews with its approval.
    EXPECT_EQ(preview(plan["plan_id"])["result"]["approval_id"], plan["approval_id"]);

    // The approval lives 900 seconds: the last second still counts.
    m_clock = kStart + 900;
    EXPECT_TRUE(decide(other["plan_id"], other["approval_id"], "rejected").contains("result"));
    Json late = create_plan(m_session)["result"];  // created at kStart + 900
    m_clock = kStart + 900 + 901;
    EXPECT_EQ(message_key_of(decide(late["plan_id"], late["approval_id"], "rejected")), "agent.approval.stale");

    std::vector<std::string> methods;
    for (auto &row : audit_rows())
        methods.push_back(std::get<0>(row));
    EXPECT_EQ(methods, (std::vector<std::string>{"converter.plan.create", "converter.plan.preview", "converter.plan.create",
                                                 "converter.plan.approve", "converter.plan.preview", "converter.plan.approve",
                                                 "converter.plan.create"}));
}

TEST_F(Plans, TheWindowListsPendingPlansByFileNameAndDecidesThem) {
    Json first = create_plan(m_session)["result"];
    m_clock = kStart + 5;
    Json second = create_plan(m_session)["result"];
    auto listed = m_runtime->pending_approvals();
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], Json({{"approval_id", second["approval_id"]},
                                  {"created_at", kStart + 5},
                                  {"dst_format", "3dtiles"},
                                  {"expires_at", kStart + 905},
                                  {"input_name", "model.glb"},
                                  {"output_name", "tiles"},
                                  {"plan_id", second["plan_id"]},
                                  {"src_format", "glb"}}));
    EXPECT_EQ((*listed)[1]["plan_id"], first["plan_id"]);
    // Names only: no listed value is a path.
    EXPECT_EQ(dump_compact(Json(*listed)).find('/'), std::string::npos);

    EXPECT_EQ(m_runtime->decide_plan(first["plan_id"], "Approved", kStart).error(), "invalid decision");
    EXPECT_EQ(m_runtime->decide_plan("plan-none", "approve", kStart).error(), "invalid decision");
    EXPECT_EQ(m_runtime->decide_plan("plan-none", "approved", kStart).error(), "no pending approval for that plan");
    auto decided = m_runtime->decide_plan(first["plan_id"], "approved", kStart + 5);
    ASSERT_TRUE(decided.ok()) << decided.error();
    EXPECT_EQ(*decided, Json({{"approval_id", first["approval_id"]}, {"decision", "approved"}, {"plan_id", first["plan_id"]}}));
    EXPECT_EQ(m_runtime->decide_plan(first["plan_id"], "rejected", kStart + 5).error(), "no pending approval for that plan");
    EXPECT_EQ(m_runtime->pending_approvals()->size(), 1u);
    // The agent's later rejection finds the decision made.
    Json refused = call("converter.plan.approve",
                        session_params(m_session, {{"plan_id", first["plan_id"]}, {"approval_id", first["approval_id"]}, {"decision", "rejected"}}),
                        kStart);
    EXPECT_EQ(message_key_of(refused), "agent.approval.stale");

    // Expiry: listed and decidable in its last second, neither one second later.
    m_clock = kStart + 905;
    EXPECT_EQ(m_runtime->pending_approvals()->size(), 1u);
    m_clock = kStart + 906;
    EXPECT_TRUE(m_runtime->pending_approvals()->empty());
    EXPECT_EQ(m_runtime->decide_plan(second["plan_id"], "approved", kStart + 906).error(), "no pending approval for that plan");
    EXPECT_TRUE(m_runtime->decide_plan(second["plan_id"], "approved", kStart + 905).ok());

    auto rows = audit_rows();
    std::vector<std::string> decisions;
    for (auto &row : rows)
        if (std::get<0>(row) == "converter.plan.decide")
            decisions.push_back(std::get<1>(row) + " " + std::get<2>(row));
    EXPECT_EQ(decisions, (std::vector<std::string>{
                             first["plan_id"].get<std::string>() + " " +
                                 dump_compact(Json{{"approval_id", first["approval_id"]}, {"decision", "approved"}}),
                             second["plan_id"].get<std::string>() + " " +
                                 dump_compact(Json{{"approval_id", second["approval_id"]}, {"decision", "approved"}})}));
}

TEST_F(Plans, TheQueueShowsTheFiftyNewestAndOddRequestsAsNulls) {
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(create_plan(m_session).contains("result"));
    auto listed = m_runtime->pending_approvals();
    ASSERT_EQ(listed->size(), 50u);
    auto all = m_jobs->store()->write_synced([](Database &db) -> Result<std::string> {
        auto first = TRY(db.prepare("SELECT plan_id FROM approvals ORDER BY rowid LIMIT 1"));
        TRY(first.step());
        return first.column_text(0);
    });
    // Equal creation times: the later-inserted row first, so the very first plan is the one left out.
    for (const Json &item : *listed)
        EXPECT_NE(item["plan_id"], *all);

    // A stored request that does not parse, and paths without a final name (each held to an
    // input, as every plan offered is).
    auto odd = m_jobs->store()->write_synced([&](Database &db) -> Status {
        const std::string plan_columns = "conversion_plans(plan_id,session_id,request_json,request_digest,status,created_at,updated_at,input_confinement)";
        TRY(db.exec("INSERT INTO " + plan_columns + " VALUES ('plan-odd','s','not json','d','previewed'," + std::to_string(kStart + 1) + ",0,'{}');"
                    "INSERT INTO approvals VALUES ('approval-odd','s','plan-odd','d','pending'," + std::to_string(kStart + 900) + "," + std::to_string(kStart + 1) + ",NULL);"
                    "INSERT INTO " + plan_columns + " VALUES ('plan-dirs','s','{\"input\":\"/a/b/\",\"output\":\"/a/..\",\"to\":3}','d','previewed'," + std::to_string(kStart + 2) + ",0,'{}');"
                    "INSERT INTO approvals VALUES ('approval-dirs','s','plan-dirs','d','pending'," + std::to_string(kStart + 900) + "," + std::to_string(kStart + 2) + ",NULL);"));
        return {};
    });
    ASSERT_TRUE(odd.ok()) << odd.error();
    listed = m_runtime->pending_approvals();
    EXPECT_EQ((*listed)[0], Json({{"approval_id", "approval-dirs"}, {"created_at", kStart + 2}, {"dst_format", 3},
                                  {"expires_at", kStart + 900}, {"input_name", "b"}, {"output_name", nullptr},
                                  {"plan_id", "plan-dirs"}, {"src_format", nullptr}}));
    EXPECT_EQ((*listed)[1], Json({{"approval_id", "approval-odd"}, {"created_at", kStart + 1}, {"dst_format", nullptr},
                                  {"expires_at", kStart + 900}, {"input_name", nullptr}, {"output_name", nullptr},
                                  {"plan_id", "plan-odd"}, {"src_format", nullptr}}));
}

// The window asks for the queue every few seconds. Once a read found it empty, an empty answer
// costs no read for as long as nobody committed to the store since (another instance commits
// through a connection of its own) and the clock has not gone back; a store file changed a moment
// ago tells nothing and is read.
TEST_F(Plans, AnEmptyQueueIsAnsweredWithoutAReadUntilSomeoneCommits) {
    StoreAccess &store = *m_jobs->store();
    // The job service's first look for other instances' jobs reads the store on a thread of its
    // own: it is let finish before the polls' reads are counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_jobs->reconcile_passes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (size_t seen = store.reads() + 1; seen != store.reads() && std::chrono::steady_clock::now() < deadline;) {
        seen = store.reads();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Its files left alone for a minute, as those of an idle host are.
    auto leave_alone = [&] {
        const timespec then[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        for (const std::string &file : {database_path(), database_path() + "-wal"})
            ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), then, 0), 0) << file;
    };
    auto reads_of_poll = [&](size_t expected_items) {
        const size_t before = store.reads();
        auto listed = m_runtime->pending_approvals();
        EXPECT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(listed.ok() ? listed->size() : 99u, expected_items);
        return store.reads() - before;
    };

    EXPECT_EQ(reads_of_poll(0), 1u);  // just opened: its files changed a moment ago
    EXPECT_EQ(reads_of_poll(0), 1u);
    leave_alone();
    EXPECT_EQ(reads_of_poll(0), 1u);
    EXPECT_EQ(reads_of_poll(0), 0u);
    EXPECT_EQ(reads_of_poll(0), 0u);

    // Another instance makes a plan through a connection of its own.
    {
        auto other = Database::open(database_path());
        ASSERT_TRUE(other.ok()) << other.error();
        ASSERT_TRUE(other->exec("INSERT INTO conversion_plans(plan_id,session_id,request_json,request_digest,status,"
                                "created_at,updated_at,input_confinement) VALUES ('plan-other','s','{}','d','previewed'," +
                                std::to_string(kStart) + ",0,'{}');"
                                "INSERT INTO approvals VALUES ('approval-other','s','plan-other','d','pending'," +
                                std::to_string(kStart + 900) + "," + std::to_string(kStart) + ",NULL);")
                        .ok());
    }
    EXPECT_EQ(reads_of_poll(1), 1u);
    ASSERT_TRUE(m_runtime->decide_plan("plan-other", "rejected", kStart).ok());
    leave_alone();
    EXPECT_EQ(reads_of_poll(0), 1u);
    EXPECT_EQ(reads_of_poll(0), 0u);

    // A plan made here; then the clock passes its expiry, and goes back before it.
    ASSERT_TRUE(create_plan(m_session).contains("result"));
    EXPECT_EQ(reads_of_poll(1), 1u);
    m_clock = kStart + 906;
    leave_alone();
    EXPECT_EQ(reads_of_poll(0), 1u);
    EXPECT_EQ(reads_of_poll(0), 0u);
    m_clock = kStart + 5;
    EXPECT_EQ(reads_of_poll(1), 1u);

    // A store found half-changed answers so, whatever was known.
    m_clock = kStart + 906;
    leave_alone();
    EXPECT_EQ(reads_of_poll(0), 1u);
    store.poison();
    EXPECT_EQ(m_runtime->pending_approvals().error(), "jobs database lock poisoned");
}

// The agent's tables share the job store's one access: a store left half-changed answers the
// store's own text to the window.
TEST_F(Plans, APoisonedDatabaseLockIsNamed) {
    Json plan = create_plan(m_session)["result"];
    m_jobs->store()->poison();
    EXPECT_EQ(m_runtime->pending_approvals().error(), "jobs database lock poisoned");
    EXPECT_EQ(m_runtime->decide_plan(plan["plan_id"], "approved", kStart).error(), "jobs database lock poisoned");
    Json reply = create_plan(m_session);
    EXPECT_EQ(message_key_of(reply), "agent.state.database");
    EXPECT_EQ(reply["error"]["data"]["retryable"], true);
}

}  // namespace
