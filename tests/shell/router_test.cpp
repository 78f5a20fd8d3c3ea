/*
 * Tests the command router on a ShellFixture: which commands exist and which lane each runs on,
 * how argument errors are worded, and how answers arrive when work runs on a blocking pool. Small
 * pools and dialogs replace the real ones to control that work: HeldPool keeps jobs until the test
 * runs or drops them, RefusingPool refuses to start any, ThrowingDialogs throws, and
 * OrderedDialogs makes one dialog wait for another. Calls go through the fixture's call,
 * call_async and wait helpers, and a final test checks that store commands wait for a lock held by
 * another process off the UI thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "auth/auth_status.h"
#include "core/files.h"
#include "shell/blocking_commands.h"
#include "shell/short_commands.h"
#include "shell_fixture.h"
#include "test_support/write_lock_holder.h"

using namespace vaxo;

namespace {

// Keeps the jobs it is given; the test decides when and in which order they run.
class HeldPool final : public BlockingPool {
public:
    // Only stores the job; nothing runs until the test takes and runs it, so an answer can be held
    // back as long as the test needs.
    Status spawn(std::function<void()> job) override {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        return {};
    }
    size_t size() {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }
    // Moves the job out but leaves its slot, so the other indices stay the same and index 1 can be
    // taken before index 0.
    std::function<void()> take(size_t index) {
        std::lock_guard lock(m_mutex);
        return std::move(m_jobs.at(index));
    }
    // Destroying the held jobs unrun is what makes the router answer with its dropped-task text.
    void drop_all() {
        std::lock_guard lock(m_mutex);
        m_jobs.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_jobs;
};

class RefusingPool final : public BlockingPool {
public:
    // Refuses every job with the text a pool gives when it cannot start a thread.
    Status spawn(std::function<void()>) override { return make_error("start blocking thread: Resource temporarily unavailable"); }
};

class ThrowingDialogs final : public FileDialogs {
public:
    // Throws instead of returning a Result, so the test sees an exception from blocking work
    // turned into a labelled error.
    Result<std::optional<DialogChoice>> show(const DialogRequest &) override { throw std::runtime_error("dialog broke"); }
};

class Router : public ShellFixture {};

}  // namespace

TEST_F(Router, TableHoldsTheTwentyFiveCommands) {
    auto ui = CommandRouter::ui_thread_commands();
    auto store = CommandRouter::store_commands();
    auto blocking = CommandRouter::blocking_commands();
    // The three lists must add up to 25, so a command added or removed without the table changing
    // fails here.
    EXPECT_EQ(ui.size() + store.size() + blocking.size(), 25u);
    // Only commands that touch neither the database nor a file stay on the UI thread.
    EXPECT_EQ(ui, (std::vector<std::string>{"agent_connection_info", "auth_config"}));
    for (const char *name : {"submit_conversion", "get_job", "list_jobs", "cancel_job", "retry_job",
                             "reveal_exported_output"})
        EXPECT_NE(std::find(store.begin(), store.end(), name), store.end()) << name;
    // Scope grants read the file system, so they run on the blocking pool.
    for (const char *name : {"agent_scope_open", "agent_output_scope_open"})
        EXPECT_NE(std::find(blocking.begin(), blocking.end(), name), blocking.end()) << name;
}

TEST_F(Router, ArgumentObjectsOfEveryKindButAnObjectAreRefused) {
    start();
    // Arrays, strings, numbers, booleans and null are each refused for every listed command with
    // the frame and invalid_type_error's text naming a map as expected.
    const Json bodies[] = {Json::array({1}), Json("x"), Json(5), Json(true), Json()};
    for (const std::string &command : {std::string("auth_config"), std::string("agent_connection_info"),
                                       std::string("engine_manifest"), std::string("list_jobs"),
                                       std::string("auth_status")}) {
        for (const Json &body : bodies) {
            SCOPED_TRACE(command + " " + body.dump());
            EXPECT_EQ(error_of(call(command, body)),
                      "invalid args for command `" + command + "`: " + invalid_type_error(body, "a map"));
        }
    }
    // An unknown name wins over a bad body: even an array gets the unknown-command text.
    EXPECT_EQ(error_of(call("no_such_command", Json::array())), "unknown command `no_such_command`");
}

TEST_F(Router, ArgumentErrorsNameCommandAndKeyAndNothingRuns) {
    start();
    struct Case {
        const char *command;
        Json args;
        const char *key;
        const char *message;
    };
    // Each case names the key at fault and part of its message; 9223372036854775808 is one past
    // the largest i64 and is named in the text, while 18446744073709551616 is past even u64, so
    // only expected i64 is required.
    const Case cases[] = {
        {"get_job", Json::object(), "jobId", "missing required key jobId"},
        {"get_job", {{"jobId", nullptr}}, "jobId", "invalid type: null, expected a string"},
        {"cancel_job", {{"jobId", 7}}, "jobId", "invalid type: integer `7`, expected a string"},
        {"list_jobs", {{"limit", "10"}}, "limit", "invalid type: string \"10\", expected i64"},
        {"list_jobs", {{"limit", 2.5}}, "limit", "invalid type: floating point `2.5`, expected i64"},
        {"list_jobs", {{"limit", Json::parse("9223372036854775808")}}, "limit",
         "invalid type: integer `9223372036854775808`, expected i64"},
        {"list_jobs", {{"limit", Json::parse("18446744073709551616")}}, "limit", "expected i64"},
        {"pick_input_path", {{"directory", "yes"}, {"extensions", Json::array()}}, "directory",
         "invalid type: string \"yes\", expected a boolean"},
        {"pick_input_path", {{"directory", true}}, "extensions", "missing required key extensions"},
        {"pick_input_path", {{"directory", true}, {"extensions", {"glb", 3}}}, "extensions",
         "invalid type: integer `3`, expected a string"},
        {"pick_output_path", {{"to", "glb"}, {"suggestedName", "x"}}, "batch", "missing required key batch"},
        {"pick_output_path", {{"to", "glb"}, {"suggestedName", "x"}, {"batch", false}, {"suggestedPath", 5}},
         "suggestedPath", "invalid type: integer `5`, expected a string"},
        {"agent_decide_plan", {{"planId", "plan-1"}}, "decision", "missing required key decision"},
        {"agent_scope_open", Json::object(), "path", "missing required key path"},
        {"submit_conversion", {{"request", {{"to", "glb"}}}}, "request", "missing field `input`"},
        {"run_conversion", Json::object(), "request", "missing required key request"},
        {"export_artifact", Json::object(), "request", "missing required key request"},
        {"export_artifact", {{"request", nullptr}}, "request", "invalid type: null"},
        {"export_artifact", {{"request", {{"job_id", "job-1"}}}}, "request", "missing field `destination`"},
        {"export_batch", {{"request", {{"jobIds", "job-1"}, {"destination", "/x"}}}}, "request", "invalid type"},
    };
    for (const auto &c : cases) {
        std::string text = error_of(call(c.command, c.args));
        // Every argument error starts with this frame naming both the key and the command.
        std::string frame = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
        EXPECT_EQ(text.rfind(frame, 0), 0u) << c.command << ": " << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << c.command << ": " << text;
    }
    // No job was queued and no export logged by the refused calls.
    EXPECT_EQ(value(call("list_jobs")), Json::array());
    // The export log is read straight from the store file to see that no refused export was
    // recorded.
    auto db = Database::open(m_dir / "data/com.vaxo.converter/jobs.sqlite3");
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(query_text(*db, "SELECT count(*) FROM export_events"), "0");
}

TEST_F(Router, NearMissNamesAreRejectedNamingThem) {
    start();
    // Names match exactly: a leading or trailing space, another case, a plural, a dash or an empty
    // name is unknown.
    for (const char *name : {"get_job ", "Get_job", "get_jobs", "get-job", "", " list_jobs"}) {
        Invocation invocation{name, Json::object(), Responder([](CommandAnswer) {})};
        // handle returns false for an unknown name and leaves the responder unsettled; call then
        // answers with the unknown-command text.
        EXPECT_FALSE(m_router->handle(invocation)) << name;
        EXPECT_FALSE(invocation.responder.settled()) << name;
        EXPECT_EQ(error_of(call(name)), std::string("unknown command `") + name + "`");
    }
}

TEST_F(Router, JobCommandsAnswerSnapshotsNullAndTheDefaultLimit) {
    start();
    m_env.set("FAKE_ENGINE_OUTPUT", "none");  // the jobs fail fast; only their number matters
    // An unknown job id gives null for get_job and retry_job and false for cancel_job, not an
    // error.
    EXPECT_EQ(value(call("get_job", {{"jobId", "job-0-0"}})), nullptr);
    EXPECT_EQ(value(call("retry_job", {{"jobId", "job-0-0"}})), nullptr);
    EXPECT_EQ(value(call("cancel_job", {{"jobId", "job-0-0"}})), false);
    // 51 submissions pass the default limit of 50 by one: no limit and a null limit both cut to
    // 50, while 100 shows all 51.
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(call("submit_conversion", {{"request", {{"input", input_file()}, {"to", "glb"}}}}).ok());
    EXPECT_EQ(value(call("list_jobs")).size(), 50u);
    EXPECT_EQ(value(call("list_jobs", {{"limit", nullptr}})).size(), 50u);
    EXPECT_EQ(value(call("list_jobs", {{"limit", 100}})).size(), 51u);
    Json first = value(call("list_jobs", {{"limit", 1}}))[0];
    // The snapshot keys come in their fixed order.
    auto answer = call("get_job", {{"jobId", first["job_id"]}});
    ASSERT_TRUE(answer.ok());
    // The answer text is checked as sent, before any parsing, to see job_id come first.
    EXPECT_EQ(answer.value().rfind("{\"job_id\":", 0), 0u);
    EXPECT_NE(answer.value().find("\"started_at\""), std::string::npos);
}

TEST_F(Router, BlockingWorkThatIsDroppedAnswersWithItsLabel) {
    auto pool = std::make_shared<HeldPool>();
    start(pool);
    const std::pair<const char *, const char *> labels[] = {
        {"auth_login_start", "login task failed: "},   {"auth_register_start", "registration task failed: "},
        {"auth_logout", "logout task failed: "},       {"agent_pairing_start", "pairing task failed: "},
        {"agent_connect_zephel", "zephel task failed: "}, {"agent_pending_approvals", "approval task failed: "},
        {"agent_decide_plan", "approval task failed: "}, {"export_artifact", "export task failed: "},
        {"export_batch", "batch export task failed: "},  {"pick_input_path", "input picker task failed: "},
        {"pick_output_path", "output picker task failed: "}, {"run_conversion", "conversion task failed: "},
    };
    const std::string description = "the task was dropped before it ended";
    for (const auto &[command, label] : labels) {
        // Each blocking command is queued and held; dropping its job unrun must still answer, with
        // the command's label before the common text.
        auto slot = call_async(command, Json::object());
        EXPECT_FALSE(slot->ready()) << command << " answered before its work ran";
        pool->drop_all();
        EXPECT_EQ(error_of(wait(slot)), std::string(label) + description) << command;
    }

    // engine_manifest answers with the bare text and no label.
    auto manifest = call_async("engine_manifest", Json::object());
    pool->drop_all();
    EXPECT_EQ(error_of(wait(manifest)), description);

    // auth_status answers a default AuthStatus instead of an error, and the drop only shows on
    // stderr as one line with a fixed prefix.
    testing::internal::CaptureStderr();
    auto status = call_async("auth_status", Json::object());
    pool->drop_all();
    CommandAnswer answer = wait(status);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), auth_status_to_compact_json(AuthStatus{}));
    EXPECT_EQ(err, "REDOVovaziviz auth status unavailable: " + description + "\n");
}

TEST_F(Router, BlockingWorkThatThrowsOrCannotStartIsLabelled) {
    // GrowingPool runs the work, so the dialog's exception reaches the router, which reports its
    // message under the picker's label.
    start(std::make_shared<GrowingPool>(), std::make_shared<ThrowingDialogs>());
    EXPECT_EQ(error_of(call("pick_input_path", {{"directory", true}, {"extensions", Json::array()}})),
              "input picker task failed: the task ended with an exception: dialog broke");

    // On a refusing pool, export_artifact puts the pool's error after its label, while
    // engine_manifest answers with the pool's error alone.
    auto refused = std::make_shared<CommandRouter>(m_app, std::make_shared<RefusingPool>(), m_ui);
    m_router = refused;
    EXPECT_EQ(error_of(call("export_artifact", {{"request", {{"job_id", "x"}, {"destination", "/tmp/x"}}}})),
              "export task failed: start blocking thread: Resource temporarily unavailable");
    EXPECT_EQ(error_of(call("engine_manifest")), "start blocking thread: Resource temporarily unavailable");
}

TEST_F(Router, EveryCallIsAnsweredExactlyOnce) {
    start();
    std::vector<std::shared_ptr<AnswerSlot>> slots;
    // A mix of store, UI, blocking and unknown commands, all sent the same argument object.
    for (const char *command : {"get_job", "list_jobs", "auth_config", "agent_connection_info", "auth_status",
                                "agent_pending_approvals", "engine_manifest", "no_such_command"})
        slots.push_back(call_async(command, {{"jobId", "job-0-0"}}));
    for (auto &slot : slots)
        (void)wait(slot);
    // After every slot has an answer, a short sleep and a drain of the UI queue give a late second
    // answer time to land before settles is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_ui->drain();
    for (auto &slot : slots)
        EXPECT_EQ(slot->settles, 1);
}

TEST_F(Router, TwoExportsFinishOutOfCallOrder) {
    auto pool = std::make_shared<HeldPool>();
    start(pool);
    // The job itself needs a running pool only for its worker, which the job service starts.
    std::string job = ready_job();
    std::string first = m_dir / "first.glb";
    std::string second = m_dir / "second.glb";
    auto a = call_async("export_artifact", {{"request", {{"job_id", job}, {"destination", first}}}});
    auto b = call_async("export_artifact", {{"request", {{"job_id", job}, {"destination", second}}}});
    // Both exports are held in the pool in call order.
    ASSERT_EQ(pool->size(), 2u);
    // Running the second export first on its own thread shows b answered while a still waits:
    // answers follow completion, not call order.
    std::thread(pool->take(1)).join();
    Json answer_b = value(wait(b));
    EXPECT_FALSE(a->ready());
    EXPECT_EQ(answer_b["destination"], second);
    std::thread(pool->take(0)).join();
    Json answer_a = value(wait(a));
    EXPECT_EQ(answer_a["destination"], first);
    // Each export gets its own id and file, though both come from the same job.
    EXPECT_NE(answer_a["export_id"], answer_b["export_id"]);
    EXPECT_TRUE(is_regular_file(first));
    EXPECT_TRUE(is_regular_file(second));
}

namespace {
// The first dialog waits until a later one has been answered: only a pool that runs both at
// once lets the test end.
class OrderedDialogs final : public FileDialogs {
public:
    // A folder pick waits on the condition, for at most 10 seconds, until a file pick marks itself
    // done and wakes it.
    Result<std::optional<DialogChoice>> show(const DialogRequest &request) override {
        std::unique_lock lock(m_mutex);
        if (request.kind == DialogKind::PickFolder) {
            m_released.wait_for(lock, std::chrono::seconds(10), [&] { return m_second_done; });
            return std::optional<DialogChoice>(DialogChoice::path("/first"));
        }
        m_second_done = true;
        m_released.notify_all();
        return std::optional<DialogChoice>(DialogChoice::path("/second.glb"));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_second_done = false;
};
}  // namespace

TEST_F(Router, DialogsRunAtOnceAndAnswerInTheOrderTheyEnd) {
    start(std::make_shared<GrowingPool>(), std::make_shared<OrderedDialogs>());
    // The batch call asks for a folder and so waits in OrderedDialogs; the file call is the one
    // that releases it.
    auto folder = call_async("pick_output_path", {{"to", "glb"}, {"suggestedName", ""}, {"batch", true}});
    auto file = call_async("pick_output_path", {{"to", "glb"}, {"suggestedName", "m"}, {"batch", false}});
    // The file answer is awaited first, as it is the one that can end first.
    EXPECT_EQ(value(wait(file)), "/second.glb");
    EXPECT_EQ(value(wait(folder)), "/first");
}

TEST_F(Router, RunConversionWaitsWhileUiCommandsAreAnswered) {
    start();
    std::string gate = m_dir / "gate";
    // The fake engine keeps the job running until this file exists, which the test writes further
    // down.
    m_env.set("FAKE_ENGINE_WAIT_FILE", gate);
    auto run = call_async("run_conversion", {{"request", {{"input", input_file()}, {"to", "glb"}}}});
    Json running;
    // Polls up to 500 times at 10 ms, about 5 seconds, for the job to be running; these store
    // calls must be answered while run_conversion is still waiting.
    for (int i = 0; i < 500; ++i) {
        Json jobs = value(call("list_jobs"));
        if (!jobs.empty() && jobs[0]["status"] == "running") {
            running = jobs[0];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(running.is_null());
    EXPECT_EQ(value(call("get_job", {{"jobId", running["job_id"]}}))["status"], "running");
    EXPECT_FALSE(run->ready());
    ASSERT_TRUE(write_file(gate, "").ok());
    Json result = value(wait(run));
    EXPECT_EQ(result["job_id"], running["job_id"]);
    EXPECT_EQ(result["success"], true);
    // Waiting on a slot already answered gives the same answer again, here checked as raw text
    // starting with job_id.
    auto text = wait(run);
    EXPECT_EQ(text.value().rfind("{\"job_id\":", 0), 0u);
}

TEST_F(Router, AccountAndAgentCommandsAnswerThroughTheirServices) {
    start();
    EXPECT_EQ(value(call("auth_status"))["authenticated"], false);
    EXPECT_EQ(value(call("auth_config"))["mode"], "authorization_code_pkce");
    EXPECT_EQ(value(call("agent_pending_approvals")), Json::parse(R"({"items":[]})"));
    // maybe is refused as an invalid decision, while approved for an unknown plan is refused as
    // having no pending approval.
    EXPECT_EQ(error_of(call("agent_decide_plan", {{"planId", "plan-1"}, {"decision", "maybe"}})), "invalid decision");
    EXPECT_EQ(error_of(call("agent_decide_plan", {{"planId", "plan-1"}, {"decision", "approved"}})),
              "no pending approval for that plan");
    Json pairing = value(call("agent_pairing_start"));
    // The pairing link carries the request id, and a file named after that id is written under the
    // fixture directory.
    EXPECT_EQ(pairing["deep_link"], "quillon://converter/connect?request=" + pairing["request_id"].get<std::string>());
    EXPECT_TRUE(is_regular_file(m_dir / ("redovovaziviz/pairing/" + pairing["request_id"].get<std::string>() + ".json")));
    EXPECT_EQ(value(call("agent_connection_info"))["socket_path"], m_dir / "redovovaziviz/agent-v1.sock");
    Json ticket = value(call("agent_scope_open", {{"path", m_dir.path()}}));
    // The parsed ticket has exactly two keys, and its raw text starts with a scope_id beginning
    // scope-.
    EXPECT_EQ(ticket.size(), 2u);
    auto raw = call("agent_scope_open", {{"path", m_dir.path()}});
    EXPECT_EQ(raw.value().rfind("{\"scope_id\":\"scope-", 0), 0u);
    EXPECT_EQ(value(call("engine_manifest"))["available"], true);
}

// Another process holds the store's write lock while a job runs. The store commands wait for it
// on the command lane, never on the UI thread, and what they answer is what happens: a cancel that
// could not be recorded leaves the job running to its end; one recorded after the lock was let go
// cancels it.
TEST_F(Router, AStoreLockedByAnotherProcessNeverHoldsTheUiThreadAndAnswersAgreeWithTheJob) {
    start();
    struct Case {
        const char *name;
        bool hold_past_busy_timeout;
        bool cancel_answer;  // when the cancel succeeds
        const char *end;
    } cases[] = {
        {"held past the busy timeout", true, false, "ready"},
        {"let go while the cancel waits", false, true, "cancelled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own gate file, so the gate written at the end of the first case does
        // not release the second case's job at once.
        std::string gate = m_dir / (std::string("gate-") + (c.hold_past_busy_timeout ? "a" : "b"));
        m_env.set("FAKE_ENGINE_WAIT_FILE", gate);
        std::string id = value(call("submit_conversion", {{"request", {{"input", input_file()}, {"to", "glb"}}}}))["job_id"];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits up to 20 seconds for the job to be running before the lock is taken, so the cancel
        // meets a running job.
        while (value(call("get_job", {{"jobId", id}}))["status"] != "running" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(value(call("get_job", {{"jobId", id}}))["status"], "running");
        size_t jobs_before = value(call("list_jobs")).size();

        WriteLockHolder holder;
        ASSERT_TRUE(holder.hold(state().job_service->database_path()));
        // Both store calls are queued while the lock is held; neither can answer until the lock is
        // let go or the busy timeout passes.
        auto cancel = call_async("cancel_job", {{"jobId", id}});
        auto submit = call_async("submit_conversion", {{"request", {{"input", input_file()}, {"to", "glb"}}}});
        // The UI thread is free: a UI command is answered while both wait for the store.
        auto config = call_async("auth_config", Json::object());
        // auth_config is already answered when checked, so the UI thread is not held by the store
        // calls that wait.
        EXPECT_TRUE(config->ready());
        EXPECT_FALSE(cancel->ready());
        if (c.hold_past_busy_timeout) {
            // Held past the busy timeout, both calls fail with the store's locked text; the cancel
            // was never recorded, so the job later ends ready.
            EXPECT_NE(error_of(wait(cancel)).find("database is locked"), std::string::npos);
            EXPECT_NE(error_of(wait(submit)).find("database is locked"), std::string::npos);
            holder.release();
            EXPECT_EQ(value(call("list_jobs")).size(), jobs_before);  // the refused submission left nothing
        } else {
            // Let go while they wait, the cancel is recorded and answers true, and the second
            // submission is queued, then cancelled at once.
            holder.release();
            EXPECT_EQ(value(wait(cancel)), c.cancel_answer);
            std::string second = value(wait(submit))["job_id"];
            EXPECT_EQ(value(call("cancel_job", {{"jobId", second}})), true);
        }
        // Opening the gate lets the first job end; its status is polled for up to 30 seconds for
        // the end the case expects.
        ASSERT_TRUE(write_file(gate, "").ok());
        Json ended;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            ended = value(call("get_job", {{"jobId", id}}));
            if (ended["status"] == c.end)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(ended["status"], c.end) << ended.dump();
    }
}
