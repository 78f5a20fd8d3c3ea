#pragma once
// A started shell without a window: the setup step on a private data directory and the fake
// engine, a command router over a UI queue that the test thread drains, and helpers to call
// commands and wait for their answers.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_api/server/agent_server.h"
#include "auth/auth_service.h"
#include "core/files.h"
#include "core/json.h"
#include "shell/app_handle.h"
#include "shell/blocking_pool.h"
#include "shell/command_router.h"
#include "shell/setup.h"
#include "shell/ui_thread.h"
#include "test_support/job_fixture.h"
#include "test_support/memory_credential_store.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

namespace vaxo {

// The UI thread of the tests: work posted from any thread runs when the test drains it.
class QueueDispatcher final : public UiDispatcher {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
    }
    // Runs what is queued now (and what that posts); answers how many ran.
    size_t drain() {
        size_t ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty())
                    return ran;
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
            ++ran;
        }
    }

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
};

// Where one call's answer lands.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<CommandAnswer> answer;
    int settles = 0;
    bool ready() {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }
};

class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        record_ui_thread();  // the test thread calls the router and drains its UI queue
        use_private_places(m_env, m_dir.path(), FAKE_ENGINE_PATH);
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
    }

    // Ends the agent socket server the setup step started, and waits for the job workers (a worker
    // registers its artifact after the job reads ready) and the session restore of every setup
    // step the test ran.
    void TearDown() override {
        agent_api::server::stop();
        if (auto state = m_app->state->get()) {
            // Nothing a test started outlives it: engines are stopped and every worker joined.
            state->job_service->terminate_children();
            EXPECT_TRUE(state->job_service->wait_for_workers(std::chrono::seconds(60)));
        }
        for (auto &auth : m_started_auth)
            EXPECT_TRUE(auth->join_background_threads_within(std::chrono::seconds(60)))
                << "an account thread still runs";
        forget_ui_thread();
    }

    // The inputs of this process, with the session kept in memory instead of the Secret Service.
    SetupInputs setup_inputs() {
        SetupInputs inputs = setup_inputs_from_environment();
        inputs.credentials = m_credentials;
        return inputs;
    }

    Result<AppState> setup(const SetupInputs &inputs) {
        auto state = run_setup(inputs);
        if (state.ok())
            m_started_auth.push_back(state->auth_service);
        return state;
    }

    // Runs the setup step and builds the router (pool: a growing pool unless given).
    void start(std::shared_ptr<BlockingPool> pool = nullptr, std::shared_ptr<FileDialogs> dialogs = nullptr) {
        auto state = setup(setup_inputs());
        ASSERT_TRUE(state.ok()) << state.error();
        m_app->dialogs = dialogs;
        m_app->state->store(state.release_value());
        m_router = std::make_shared<CommandRouter>(m_app, pool ? pool : std::make_shared<GrowingPool>(), m_ui);
    }

    AppState state() { return *m_app->state->get(); }

    std::shared_ptr<AnswerSlot> call_async(const std::string &command, const Json &args) {
        auto slot = std::make_shared<AnswerSlot>();
        Invocation invocation{command, args, Responder([slot](CommandAnswer answer) {
                                  std::lock_guard lock(slot->mutex);
                                  ++slot->settles;
                                  slot->answer = std::move(answer);
                              })};
        m_router->dispatch(invocation);
        return slot;
    }

    // Drains the UI queue until the slot is answered.
    CommandAnswer wait(const std::shared_ptr<AnswerSlot> &slot, int timeout_ms = 20000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!slot->ready() && std::chrono::steady_clock::now() < deadline) {
            if (m_ui->drain() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard lock(slot->mutex);
        if (!slot->answer)
            return make_error("<no answer>");
        return *slot->answer;
    }

    CommandAnswer call(const std::string &command, const Json &args = Json::object()) {
        return wait(call_async(command, args));
    }

    // The answer's JSON value; fails the test on an error answer.
    Json value(const CommandAnswer &answer) {
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? Json::parse(answer.value()) : Json();
    }

    std::string error_of(const CommandAnswer &answer) {
        EXPECT_FALSE(answer.ok()) << answer.value();
        return answer.ok() ? std::string() : answer.error();
    }

    std::string input_file() {
        std::string path = m_dir / "model.obj";
        if (!is_regular_file(path)) {
            EXPECT_TRUE(write_file(path, "o 1\n").ok());
        }
        return path;
    }

    // A job of the fake engine that has ended ready.
    std::string ready_job(const std::string &to = "glb") {
        Json job = value(call("submit_conversion", {{"request", {{"input", input_file()}, {"to", to}}}}));
        std::string id = job["job_id"];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            Json now = value(call("get_job", {{"jobId", id}}));
            // The worker marks the job ready before it registers the artifact: wait for the worker
            // itself to be done.
            bool worker_gone = state()
                                   .job_service->cancel_flags()
                                   ->with_locked([&](auto &flags) { return flags.count(id) == 0; })
                                   .value_or(true);
            if (now["status"] == "ready" && worker_gone)
                return id;
            EXPECT_TRUE(now["status"] == "queued" || now["status"] == "running" || now["status"] == "ready") << now.dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job did not become ready";
        return id;
    }

    TempDir m_dir;
    ScopedEnv m_env;
    std::shared_ptr<MemoryCredentialStore> m_credentials = std::make_shared<MemoryCredentialStore>();
    std::vector<std::shared_ptr<AuthService>> m_started_auth;
    std::shared_ptr<QueueDispatcher> m_ui = std::make_shared<QueueDispatcher>();
    std::shared_ptr<AppHandle> m_app = std::make_shared<AppHandle>();
    std::shared_ptr<CommandRouter> m_router;
};

}  // namespace vaxo
