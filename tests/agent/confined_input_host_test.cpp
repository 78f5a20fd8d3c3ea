// The file an agent's job converts is the file the user approved, through the test host's real
// socket and the fake engine, which logs what it read: another user who can change a folder
// inside the scope swaps the input, or a folder on its path, for a link to a private file, once
// after the approval and then over and over while the host plans and submits. Nothing outside the
// grant is ever read, and every answer agrees with what was read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/test_host_fixture.h"

using namespace vaxo;

namespace {

constexpr const char *kApproved = "the approved house";
constexpr const char *kPrivate = "a private file";

// Swaps two names of one folder (a file and a link, or a folder and a link) back and forth while
// it lives, working in that folder as it holds it open: each stays swapped for `wrong`, then as it
// was for `right`. It ends with the names as they were.
class Swapper {
public:
    Swapper(const std::string &folder, std::string a, std::string b, std::chrono::microseconds right,
            std::chrono::microseconds wrong)
        : m_folder(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), m_a(std::move(a)), m_b(std::move(b)),
          m_thread([this, right, wrong] {
              while (!m_stop.load()) {
                  std::this_thread::sleep_for(right);
                  if (exchange())
                      ++m_swaps;
                  std::this_thread::sleep_for(wrong);
                  (void)exchange();
              }
          }) {}
    ~Swapper() {
        m_stop = true;
        m_thread.join();
        ::close(m_folder);
    }
    int swaps() const { return m_swaps.load(); }

private:
    bool exchange() { return renameat2(m_folder, m_a.c_str(), m_folder, m_b.c_str(), RENAME_EXCHANGE) == 0; }

    int m_folder;
    std::string m_a, m_b;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_swaps{0};
    std::thread m_thread;
};

class ConfinedInput : public TestHostFixture {
protected:
    void SetUp() override {
        TestHostFixture::SetUp();
        m_env.set("FAKE_ENGINE_MANIFEST",
                  R"({"metadata":{"capability_directions":[{"source":"glb","target":"glb","status":"released"}]}})");
        m_env.set("FAKE_ENGINE_READ_LOG", read_log());
        // The scope: a folder another user can change (shared), with their links beside the input
        // and beside the folder, both to private files outside the scope.
        ASSERT_TRUE(create_directories(m_dir / "work/in/shared").ok());
        ASSERT_TRUE(create_directories(m_dir / "work/out").ok());
        ASSERT_TRUE(create_directories(m_dir / "private").ok());
        ASSERT_TRUE(write_file(m_dir / "work/in/shared/house.glb", kApproved).ok());
        ASSERT_TRUE(write_file(m_dir / "private/house.glb", kPrivate, 0600).ok());
        ASSERT_TRUE(write_file(m_dir / "private/secret.glb", kPrivate, 0600).ok());
        ASSERT_EQ(symlink((m_dir / "private/secret.glb").c_str(), house_link().c_str()), 0);
        ASSERT_EQ(symlink((m_dir / "private").c_str(), folder_link().c_str()), 0);
        struct stat approved {};
        ASSERT_EQ(stat(house().c_str(), &approved), 0);
        m_approved = std::to_string(approved.st_dev) + ":" + std::to_string(approved.st_ino) + " " + kApproved;
        ASSERT_NO_FATAL_FAILURE(start_host());
        ASSERT_TRUE(m_agent.connect(agent_socket()));
        Json ticket = invoke_ok("agent_pairing_start");
        Json opened = call("session.open", session_open_params(ticket["challenge_id"], ticket["code"]));
        ASSERT_TRUE(opened.contains("result")) << opened.dump();
        m_session = opened["result"]["session_id"];
        m_scope = call("converter.scope.open", {{"path", m_dir / "work"}, {"consent", true}})["result"]["scope_id"];
    }

    std::string house() const { return m_dir / "work/in/shared/house.glb"; }
    std::string house_link() const { return m_dir / "work/in/shared/house-link"; }
    std::string folder() const { return m_dir / "work/in/shared"; }
    std::string folder_link() const { return m_dir / "work/in/shared-link"; }
    std::string read_log() const { return m_dir / "read.log"; }

    Json call(const std::string &method, Json params) {
        params["protocol_version"] = "1.0";
        if (!m_session.empty())
            params["session_id"] = m_session;
        return m_agent.request(request_text(++m_id, method, params));
    }
    // A plan for the shared house, approved in the window: its result, or the refusal.
    Json approved_plan() {
        Json plan = call("converter.plan.create",
                         {{"src_format", "glb"}, {"dst_format", "glb"}, {"input_scope_id", m_scope},
                          {"output_scope_id", m_scope}, {"input", "in/shared/house.glb"},
                          {"output", "out/house-" + std::to_string(++m_outputs) + ".glb"}, {"params", Json::object()}});
        if (plan.contains("result"))
            invoke_ok("agent_decide_plan", {{"planId", plan["result"]["plan_id"]}, {"decision", "approved"}});
        return plan;
    }
    Json submit(const Json &plan) {
        return call("converter.job.submit", {{"plan_id", plan["result"]["plan_id"]},
                                             {"approval_id", plan["result"]["approval_id"]},
                                             {"idempotency_key", "k-" + std::to_string(++m_keys)}});
    }
    // The job's end (its status once it is neither queued nor running).
    std::string ended(const std::string &job_id) {
        for (int i = 0; i < 600; ++i) {
            std::string status = call("converter.job.get", {{"job_id", job_id}})["result"].value("status", "");
            if (status != "queued" && status != "running")
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "never ended";
    }
    // What the engine read, by job: "<device>:<inode> <first bytes>", or "unreadable".
    std::map<std::string, std::string> reads() {
        std::map<std::string, std::string> by_job;
        std::istringstream lines(read_file(read_log()).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            auto space = line.find(' ');
            by_job[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
        }
        return by_job;
    }

    AgentClient m_agent;
    std::string m_session, m_scope, m_approved;
    int m_id = 0, m_outputs = 0, m_keys = 0;
};

}  // namespace

TEST_F(ConfinedInput, AnInputSwappedAfterItsApprovalIsNeverConverted) {
    struct Case {
        const char *name;
        std::string a, b;  // exchanged after the approval
    };
    const Case cases[] = {
        {"the file swapped for a link to a private file", house(), house_link()},
        {"a folder on its path swapped for a link to a private folder", folder(), folder_link()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Json plan = approved_plan();
        ASSERT_TRUE(plan.contains("result")) << plan.dump();
        ASSERT_EQ(renameat2(AT_FDCWD, c.a.c_str(), AT_FDCWD, c.b.c_str(), RENAME_EXCHANGE), 0);
        Json refused = submit(plan);
        EXPECT_EQ(message_key_of(refused), "agent.input.changed") << refused.dump();
        EXPECT_EQ(refused["error"]["data"]["retryable"], false);
        // Put back, the approved file is converted on the same approval.
        ASSERT_EQ(renameat2(AT_FDCWD, c.a.c_str(), AT_FDCWD, c.b.c_str(), RENAME_EXCHANGE), 0);
        Json accepted = submit(plan);
        ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
        std::string job_id = accepted["result"]["job_id"];
        EXPECT_EQ(ended(job_id), "ready");
        EXPECT_EQ(reads()[job_id], m_approved);
    }
    EXPECT_EQ(reads().size(), 2u) << "only the jobs of the approved file ran an engine";
}

TEST_F(ConfinedInput, NothingOutsideTheGrantIsReadWhileTheInputIsSwappedOverAndOver) {
    std::map<std::string, std::string> statuses;  // job id -> how it ended
    int planned = 0, refused_plans = 0, refused_submissions = 0;
    {
        Swapper file(folder(), "house.glb", "house-link", std::chrono::microseconds(3000), std::chrono::microseconds(400));
        Swapper path(m_dir / "work/in", "shared", "shared-link", std::chrono::microseconds(3100),
                     std::chrono::microseconds(400));
        // 40 rounds at least, and more while none has been converted yet: on a loaded machine the
        // swappers can win every round of 40, which would leave the checks below nothing to see.
        int converted = 0;
        for (int cycle = 0; cycle < 40 || (converted == 0 && cycle < 400); ++cycle) {
            Json plan = approved_plan();
            if (!plan.contains("result")) {
                ++refused_plans;
                std::string key = message_key_of(plan);
                // A folder on the path swapped between the path's two looks is refused as a path
                // no longer reached beneath the granted folder, as it is outside a race.
                EXPECT_TRUE(key == "agent.scope.path_escape" || key == "agent.input.changed" ||
                            key == "agent.input.not_found" || key == "agent.scope.root_unavailable")
                    << plan.dump();
                continue;
            }
            ++planned;
            Json submitted = submit(plan);
            if (!submitted.contains("result")) {
                ++refused_submissions;
                EXPECT_EQ(message_key_of(submitted), "agent.input.changed") << submitted.dump();
                continue;
            }
            std::string job_id = submitted["result"]["job_id"];
            statuses[job_id] = ended(job_id);
            converted += statuses[job_id] == "ready";
        }
        EXPECT_GT(file.swaps() + path.swaps(), 10);
    }
    // Each engine that ran read the approved file or nothing; a job is ready only when its engine
    // read the approved file.
    auto read = reads();
    int ready = 0;
    for (const auto &[job_id, what] : read) {
        EXPECT_EQ(what.find(kPrivate), std::string::npos) << job_id << " read " << what;
        EXPECT_TRUE(what == m_approved || what == "unreadable") << job_id << " read " << what;
    }
    for (const auto &[job_id, status] : statuses) {
        EXPECT_TRUE(status == "ready" || status == "failed") << job_id << " " << status;
        if (status == "ready") {
            ++ready;
            EXPECT_EQ(read[job_id], m_approved) << job_id;
        }
    }
    EXPECT_GT(ready, 0) << planned << " plans, " << refused_plans << " refused, " << refused_submissions
                        << " submissions refused";
}
