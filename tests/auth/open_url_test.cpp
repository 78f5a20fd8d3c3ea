// Handing an address to the desktop's browser launcher (a stand-in xdg-open on PATH).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "auth/auth_commands.h"
#include "core/child_reaper.h"
#include "core/files.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

constexpr std::chrono::seconds kLimit{20};

class OpenUrl : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("PATH", std::string(BROWSER_STUB_DIR) + ":" + getenv("PATH"));
        m_env.set("VAXO_TEST_OPENED", m_opened);
    }
    void TearDown() override {
        if (m_hold >= 0)
            ::close(m_hold);
    }
    std::string opened() { return read_file(m_opened).value_or(""); }

    // From here on the launcher waits until let_launcher_end(). The test keeps the FIFO open for
    // reading and writing, so neither side ever blocks in opening it.
    void hold_launcher() {
        std::string fifo = m_dir / "hold";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        m_hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(m_hold, 0);
        m_env.set("VAXO_TEST_OPEN_HOLD", fifo);
    }
    void let_launcher_end() { ASSERT_EQ(::write(m_hold, "go\n", 3), 3); }
    // The launcher's pid as it recorded it. The launcher counts as started once it outlives the
    // wait, which a loaded machine can end before the script wrote its pid: wait for the line.
    pid_t launcher_pid() {
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        do {
            std::string text = opened();
            size_t at = text.find("pid ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::stoi(text.substr(at + 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

    TempDir m_dir;
    std::string m_opened = m_dir / "opened.txt";
    ScopedEnv m_env;
    int m_hold = -1;
};

}  // namespace

TEST_F(OpenUrl, TheLaunchersExitDecides) {
    const std::string url = "https://sso.example/maxkey/#/passport/register?a=1&b=$(x)";
    EXPECT_TRUE(open_external_url(url).ok());
    EXPECT_EQ(opened(), url + "\n") << "passed as one argument, never through a shell";

    m_env.set("VAXO_TEST_OPEN_EXIT", "3");
    EXPECT_EQ(open_external_url(url).error(), "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (3)");

    m_env.set("PATH", m_dir / "nowhere");
    auto missing = open_external_url(url);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: ", 0), 0u) << missing.error();
}

TEST_F(OpenUrl, ALauncherStillRunningCountsAsStartedAndIsReapedWhenItEnds) {
    hold_launcher();
    ChildReaper reaper("vaxo-open-url", "browser launcher");
    EXPECT_TRUE(open_external_url("https://example.test/", 100, reaper).ok());
    EXPECT_EQ(opened().find("done"), std::string::npos) << "answered while the launcher runs";
    pid_t pid = launcher_pid();
    ASSERT_GT(pid, 0);

    let_launcher_end();
    ASSERT_TRUE(reaper.join_within(kLimit));
    EXPECT_NE(opened().find("done"), std::string::npos);
    // Reaped by the reaper: no zombie is left for anyone else.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(OpenUrl, AStoppedReaperLeavesTheLauncherRunning) {
    hold_launcher();
    auto reaper = std::make_unique<ChildReaper>("vaxo-open-url", "browser launcher");
    EXPECT_TRUE(open_external_url("https://example.test/", 100, *reaper).ok());
    pid_t pid = launcher_pid();
    ASSERT_GT(pid, 0);
    reaper.reset();  // as at the process's exit: returns although the launcher still runs
    EXPECT_EQ(opened().find("done"), std::string::npos);

    // The test reaps the launcher itself.
    let_launcher_end();
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_NE(opened().find("done"), std::string::npos);
}
