// Handing an address to the desktop's browser launcher (a stand-in xdg-open on PATH).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/auth_commands.h"
#include "core/files.h"
#include "test_support/job_fixture.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

class OpenUrl : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("PATH", std::string(BROWSER_STUB_DIR) + ":" + getenv("PATH"));
        m_env.set("VAXO_TEST_OPENED", m_opened);
    }
    std::string opened() { return read_file(m_opened).value_or(""); }

    TempDir m_dir;
    std::string m_opened = m_dir / "opened.txt";
    ScopedEnv m_env;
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

TEST_F(OpenUrl, ALauncherStillRunningAfterAFewSecondsCountsAsStarted) {
    m_env.set("VAXO_TEST_OPEN_SLEEP", "5");
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(open_external_url("https://example.test/").ok());
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_LT(waited, std::chrono::milliseconds(4500));
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    // The launcher is reaped in the background; wait for it to end before the test does.
    for (int i = 0; i < 200 && opened().find("done") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(opened().find("done"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}
