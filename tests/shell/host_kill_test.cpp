// The test host killed outright (SIGKILL) at each step of a job's road, then started again on the
// same data: nothing the user was told is lost. An accepted job is there, a ready job still has
// its artifact, a cancel that was answered never turns into another end, and a run that was cut
// short is recovered as interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

constexpr auto kStopLimit = std::chrono::seconds(30);

enum class Step { SubmitAnswered, Running, CancelAnswered, Ready };

class HostKill : public ::testing::Test {
protected:
    void SetUp() override {
        use_private_places(m_env, m_dir.path(), FAKE_ENGINE_PATH);
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
        m_env.set("VAXO_AUTH_BROKER_URL", "http://127.0.0.1:9");
        ASSERT_TRUE(write_file(input(), "o 1\n").ok());
    }
    std::string input() const { return m_dir / "in.obj"; }
    std::string data_dir() const { return m_dir / "data/com.vaxo.converter"; }

    static Json job(HostProcess &host, const std::string &job_id) {
        HttpReply got = host.invoke("get_job", dump_compact(Json{{"jobId", job_id}}));
        EXPECT_EQ(got.status, 200) << got.body;
        return try_parse_json(got.body).value_or(Json());
    }

    // Polls the job (every 20 ms, up to 20 s) until it reads as wanted; its last reading.
    static Json wait_for(HostProcess &host, const std::string &job_id, const std::function<bool(const Json &)> &wanted) {
        Json last;
        for (int i = 0; i < 1000; ++i) {
            last = job(host, job_id);
            if (last.is_object() && wanted(last))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return last;
    }

    TempDir m_dir;
    ScopedEnv m_env;
};

}  // namespace

TEST_F(HostKill, NothingTheUserWasToldIsLostWhenTheHostIsKilled) {
    struct Case {
        const char *name;
        Step step;
        std::vector<std::string> ends;  // how the job may read after the restart
    };
    const Case cases[] = {
        {"after the submit was answered", Step::SubmitAnswered, {"interrupted"}},
        {"while running", Step::Running, {"interrupted"}},
        {"after the cancel was answered", Step::CancelAnswered, {"cancelled", "interrupted"}},
        {"after ready", Step::Ready, {"ready"}},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        // Every run but the ready one waits for a file that never comes.
        ScopedEnv engine{{"FAKE_ENGINE_WAIT_FILE", c.step == Step::Ready ? "" : m_dir / "never"}};
        std::string job_id;
        {
            HostProcess host;
            ASSERT_TRUE(host.start(TEST_HOST_PATH, m_dir / ("host-" + std::to_string(round) + ".stderr")));
            ASSERT_TRUE(host.ready_line().has_value());
            HttpReply submitted =
                host.invoke("submit_conversion", dump_compact(Json{{"request", {{"input", input()}, {"to", "glb"}}}}));
            ASSERT_EQ(submitted.status, 200) << submitted.body;
            job_id = Json::parse(submitted.body)["job_id"];
            if (c.step != Step::SubmitAnswered) {
                std::string wanted = c.step == Step::Ready ? "ready" : "running";
                Json seen = wait_for(host, job_id, [&](const Json &j) { return j.value("status", "") == wanted; });
                ASSERT_EQ(seen.value("status", ""), wanted);
            }
            if (c.step == Step::CancelAnswered) {
                HttpReply cancelled = host.invoke("cancel_job", dump_compact(Json{{"jobId", job_id}}));
                ASSERT_EQ(cancelled.status, 200) << cancelled.body;
                ASSERT_EQ(cancelled.body, "true");
            }
            ASSERT_EQ(::kill(host.pid(), SIGKILL), 0);
            auto ended = host.stop_within(kStopLimit);
            ASSERT_TRUE(ended.has_value());
            EXPECT_EQ(ended->signal, SIGKILL);
        }

        HostProcess again;
        ASSERT_TRUE(again.start(TEST_HOST_PATH, m_dir / ("again-" + std::to_string(round) + ".stderr")));
        ASSERT_TRUE(again.ready_line().has_value());
        Json found = job(again, job_id);
        ASSERT_TRUE(found.is_object()) << "the accepted job is gone: " << dump_compact(found);
        std::string status = found.value("status", "");
        EXPECT_NE(std::find(c.ends.begin(), c.ends.end(), status), c.ends.end()) << status;
        if (c.step == Step::Ready) {
            auto db = Database::open_read_only(data_dir() + "/jobs.sqlite3").release_value();
            std::string uri = query_text(db, "SELECT private_uri FROM artifacts WHERE job_id='" + job_id +
                                                 "' AND state='ready'");
            EXPECT_FALSE(uri.empty()) << "the ready job lost its artifact";
            EXPECT_TRUE(is_regular_file(uri)) << uri;
        }
        auto stopped = again.stop_within(kStopLimit);
        ASSERT_TRUE(stopped.has_value());
        EXPECT_TRUE(stopped->exited && stopped->code == 0);
    }
}
