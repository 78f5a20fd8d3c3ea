// The window's pairing commands through the test host: agent_connect_zephel answers the ticket only
// when the sibling application was launched; otherwise the launcher's text, and the pairing it
// issued stays usable for its minute.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent_client.h"
#include "agent_fixture.h"
#include "core/files.h"
#include "shell/test_host_fixture.h"

using namespace vaxo;

namespace {

class PanelHost : public TestHostFixture {
protected:
    void start_host_with_opener(int opener_exit) {
        ASSERT_TRUE(create_directories(m_dir / "bin").ok());
        std::string opener = m_dir / "bin/xdg-open";
        ASSERT_TRUE(write_file(opener, "#!/bin/sh\necho \"$#|$1\" >> " + (m_dir / "opened.log") + "\nexit " +
                                           std::to_string(opener_exit) + "\n")
                        .ok());
        ASSERT_EQ(chmod(opener.c_str(), 0755), 0);
        const char *path = std::getenv("PATH");
        m_env.set("PATH", m_dir / "bin" + ":" + (path ? path : "/usr/bin:/bin"));
        m_env.set("QUILLON_EXECUTABLE", "");
        m_env.set("QUILLON_APP_PATH", "");
        start_host();
    }
};

}  // namespace

TEST_F(PanelHost, ALaunchedSiblingGetsTheDeepLinkAndTheWindowTheCode) {
    ASSERT_NO_FATAL_FAILURE(start_host_with_opener(0));
    HttpReply reply = m_host.invoke("agent_connect_zephel", "{}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json ticket = Json::parse(reply.body);
    EXPECT_EQ(ticket["deep_link"], "quillon://converter/connect?request=" + ticket["request_id"].get<std::string>());
    EXPECT_EQ(ticket["code"].get<std::string>().size(), 6u);
    EXPECT_EQ(read_file(m_dir / "opened.log").value(), "1|" + ticket["deep_link"].get<std::string>() + "\n");
}

TEST_F(PanelHost, AFailedLaunchAnswersTheTextAndThePairingStaysValid) {
    ASSERT_NO_FATAL_FAILURE(start_host_with_opener(4));
    HttpReply reply = m_host.invoke("agent_connect_zephel", "{}");
    ASSERT_EQ(reply.status, 400) << reply.body;
    std::string text = Json::parse(reply.body).get<std::string>();
    const std::string prefix = "未找到泽斐智能体。请先安装泽斐，或设置 QUILLON_EXECUTABLE；也可手动打开 quillon://converter/connect?request=";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("\"code\""), std::string::npos);  // no ticket

    // The request the deep link names is published, and its code still opens a session.
    std::string request_id = text.substr(prefix.size());
    Json request = Json::parse(read_file(m_dir / ("redovovaziviz/pairing/" + request_id + ".json")).value());
    AgentClient agent;
    ASSERT_TRUE(agent.connect(agent_socket()));
    Json opened =
        agent.request(request_text(1, "session.open", session_open_params(request["challenge_id"], request["code"])));
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
}
