// The account road through the test host, as the page and a browser drive it, against the fake
// account service and a private Secret Service: sign-in, the stored item, restore in a fresh
// host, refresh, exports for the signed-in account, sign-out with revocation, and the races and
// failures around them. No secret may show anywhere the host writes or answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "auth/account_transport.h"
#include "browser_get.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "fake_account_service.h"
#include "private_keyring.h"
#include "shell/host_process.h"
#include "test_support/job_fixture.h"
#include "test_support/private_places.h"
#include "test_support/temp_dir.h"

using namespace vaxo;
using namespace vaxo::testing_fakes;

namespace {

constexpr const char *kItemService = "com.vaxo.converter.auth";
const std::string kCompleted = "登录完成，可以返回飞岩格式转换工具。";

class AccountRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_fake.listening());
        use_private_places(m_env, m_dir.path(), FAKE_ENGINE_PATH);
        m_env.set("FAKE_ENGINE_OUTPUT", "file");
        m_env.set("VAXO_AUTH_BROKER_URL", m_fake.base_url() + "/");
        m_env.set("VAXO_TEST_OPENED", m_dir / "opened.txt");
        m_env.set("PATH", std::string(BROWSER_STUB_DIR) + ":" + getenv("PATH"));
    }

    void use_keyring(bool with_secrets = true) {
        m_keyring.emplace(m_dir / "keyring", with_secrets);
        ASSERT_TRUE(m_keyring->address()) << "no private session bus";
        m_env.set("DBUS_SESSION_BUS_ADDRESS", *m_keyring->address());
    }

    HostProcess &start_host() {
        auto &host = m_hosts.emplace_back(std::make_unique<HostProcess>());
        std::string log = m_dir / ("host-" + std::to_string(m_hosts.size()) + ".stderr");
        m_logs.push_back(log);
        EXPECT_TRUE(host->start(TEST_HOST_PATH, log));
        EXPECT_TRUE(host->ready_line().has_value());
        return *host;
    }

    void stop_hosts() {
        for (auto &host : m_hosts) {
            host->stop();
            m_seen += host->stdout_after_ready();
        }
    }

    // The answer's text; every answer is kept for the leak search.
    std::string call(HostProcess &host, const std::string &command, const std::string &args = "{}", int status = 200) {
        HttpReply reply = host.invoke(command, args);
        m_seen += reply.body + "\n";
        EXPECT_EQ(reply.status, status) << command << ": " << reply.body;
        return reply.body;
    }
    Json status_of(HostProcess &host) { return Json::parse(call(host, "auth_status")); }

    // auth_login_start, then the browser's part: the login page, its redirect, the callback page.
    std::string sign_in(HostProcess &host) {
        Json started = Json::parse(call(host, "auth_login_start"));
        EXPECT_EQ(started["mode"], "authorization_code_pkce_loopback");
        std::string url = started["url"];
        EXPECT_EQ(read_file(m_dir / "opened.txt").value_or(""), url + "\n") << "the browser was handed the login page";
        (void)remove_path(m_dir / "opened.txt");
        Fetched login = browser_get(url);
        EXPECT_EQ(login.status, 302) << login.raw;
        EXPECT_EQ(login.location.rfind(started["redirect_uri"].get<std::string>() + "?handoff=", 0), 0u) << login.location;
        Fetched page = browser_get(login.location);
        m_seen += page.raw + "\n";
        EXPECT_EQ(page.status, 200);
        return page.body;
    }

    // A host on a private keyring, signed in through the browser.
    HostProcess &signed_in_host() {
        use_keyring();
        HostProcess &host = start_host();
        EXPECT_NE(sign_in(host).find(kCompleted), std::string::npos);
        return host;
    }

    // A start after a sign-out that left its item behind: the session stays signed out, its
    // item is deleted and its token revoked.
    void expect_the_next_start_ends_the_session() {
        HostProcess &next = start_host();
        for (int i = 0; i < 200 && stored_item(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_FALSE(stored_item());
        EXPECT_EQ(status_of(next)["authenticated"], false);
        for (int i = 0; i < 200 && !m_fake.live_refresh_tokens().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_TRUE(m_fake.live_refresh_tokens().empty());
        next.stop();
    }

    // The secret of the stored account item, none when there is no item.
    std::optional<std::string> stored_item() {
        auto run = run_and_capture("secret-tool", {"lookup", "service", kItemService, "account", "desktop-session"}, 20'000);
        if (run.is_error() || !run->status.success())
            return std::nullopt;
        return run->stdout_text;
    }

    void expect_no_secret_leaked() {
        stop_hosts();
        for (const auto &log : m_logs)
            m_seen += read_file(log).value_or("");
        auto secrets = m_fake.secrets();
        EXPECT_FALSE(secrets.empty());
        for (const auto &secret : secrets)
            EXPECT_EQ(m_seen.find(secret), std::string::npos) << "leaked: " << secret;
        for (const auto &why : m_fake.refusals())
            ADD_FAILURE() << "the account service refused: " << why;
    }

    void TearDown() override { stop_hosts(); }

    FakeAccountService m_fake;
    TempDir m_dir;
    ScopedEnv m_env;
    std::optional<PrivateKeyring> m_keyring;
    std::vector<std::unique_ptr<HostProcess>> m_hosts;
    std::vector<std::string> m_logs;
    std::string m_seen;  // everything the hosts wrote or answered, and every page shown
};


}  // namespace

TEST_F(AccountRoad, SignInKeepRestoreRefreshExportAndSignOut) {
    use_keyring();
    // A login lifetime of 60 s makes the session due for renewal at once.
    m_fake.set_account({.login_expires_in = 60, .refresh_expires_in = 3600});
    HostProcess &first = start_host();
    EXPECT_EQ(status_of(first)["authenticated"], false);
    EXPECT_EQ(Json::parse(call(first, "auth_config"))["broker_url"], m_fake.base_url() + "/");

    EXPECT_NE(sign_in(first).find(kCompleted), std::string::npos);
    EXPECT_EQ(m_fake.requests(Endpoint::Exchange), 1);
    // The first status after the login starts renewing the session that is about to end, without
    // waiting for it; a later read shows the renewed session.
    Json status = status_of(first);
    EXPECT_EQ(status["authenticated"], true);
    for (int i = 0; i < 400 && status["expires_at"].get<int64_t>() - now() < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        status = status_of(first);
    }
    EXPECT_EQ(m_fake.requests(Endpoint::Refresh), 1);
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["subject_id"], "acct-7f3e");
    EXPECT_EQ(status["username"], "hanmeimei");
    EXPECT_EQ(status["display_name"], "韩梅梅");
    EXPECT_EQ(status["email"], "meimei@example.com");
    int64_t expires_at = status["expires_at"];
    EXPECT_NEAR(static_cast<double>(expires_at - now()), 3600, 5);
    EXPECT_EQ(status_of(first), status) << "no second refresh while the session is fresh";
    EXPECT_EQ(m_fake.requests(Endpoint::Refresh), 1);

    // The item holds the record with the refresh token now valid at the service.
    auto item = stored_item();
    ASSERT_TRUE(item);
    Json record = Json::parse(*item);
    EXPECT_EQ(record["subject_id"], "acct-7f3e");
    EXPECT_EQ(record["expires_at"], expires_at);
    auto live = m_fake.live_refresh_tokens();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(record["refresh_token"], *live.begin());

    // An export made while signed in is logged for the account.
    ASSERT_TRUE(write_file(m_dir / "in.obj", "o\n").ok());
    Json job = Json::parse(call(first, "submit_conversion", dump_compact(Json{{"request", {{"input", m_dir / "in.obj"}, {"to", "glb"}}}})));
    std::string id = job["job_id"];
    for (int i = 0; i < 400 && job["status"] != "ready" && job["status"] != "failed"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        job = Json::parse(first.invoke("get_job", dump_compact(Json{{"jobId", id}})).body);
    }
    ASSERT_EQ(job["status"], "ready");
    Json exported;
    for (int i = 0; i < 100; ++i) {  // the artifact is registered just after the job reads ready
        HttpReply reply = first.invoke("export_artifact", dump_compact(Json{{"request", {{"job_id", id}, {"destination", m_dir / "out.glb"}}}}));
        if (reply.status == 200) {
            exported = Json::parse(reply.body);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(exported["success"], true);
    {
        auto db = Database::open(m_dir / "data/com.vaxo.converter/jobs.sqlite3");
        ASSERT_TRUE(db.ok());
        auto row = db->prepare("SELECT subject_id FROM export_events WHERE job_id=?1 AND status='exported'");
        ASSERT_TRUE(row.ok());
        ASSERT_TRUE(row->bind(1, id).ok());
        ASSERT_EQ(row->step().value_or(false), true);
        EXPECT_EQ(row->column_text(0).value_or(""), "acct-7f3e");
    }

    // A fresh host on the same data and keyring restores the session without asking the service.
    first.stop();
    HostProcess &second = start_host();
    Json restored;
    for (int i = 0; i < 200 && restored["authenticated"] != true; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        restored = status_of(second);
    }
    EXPECT_EQ(restored, status);
    EXPECT_EQ(m_fake.requests(Endpoint::Refresh), 1);

    // Sign-out revokes the token, deletes the item and answers the signed-out status.
    Json out = Json::parse(call(second, "auth_logout"));
    EXPECT_EQ(out, Json::parse(R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,"expires_at":null})"));
    EXPECT_EQ(m_fake.requests(Endpoint::Revoke), 1);
    EXPECT_TRUE(m_fake.live_refresh_tokens().empty());
    EXPECT_FALSE(stored_item());
    EXPECT_EQ(status_of(second)["authenticated"], false);
    expect_no_secret_leaked();
}

TEST_F(AccountRoad, ARefreshReleasedAfterSignOutIsDropped) {
    use_keyring();
    m_fake.set_account({.login_expires_in = 60});
    HostProcess &host = start_host();
    EXPECT_NE(sign_in(host).find(kCompleted), std::string::npos);
    ASSERT_TRUE(stored_item());

    m_fake.script(Endpoint::Refresh, {.stall = true});
    // The status answers at once although its refresh stalls.
    EXPECT_EQ(status_of(host)["authenticated"], true);
    ASSERT_TRUE(m_fake.wait_until_stalled());
    EXPECT_EQ(Json::parse(call(host, "auth_logout"))["authenticated"], false);
    m_fake.release_stall();

    // The late answer is dropped (the sign-out stays) once the host has taken it.
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(status_of(host)["authenticated"], false);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(stored_item());
    EXPECT_EQ(m_fake.requests(Endpoint::Refresh), 1);
    expect_no_secret_leaked();
}

TEST_F(AccountRoad, ScriptedRefusalsLeaveTheHostAsItWas) {
    use_keyring();
    HostProcess &host = start_host();
    // A refused exchange and an answer that is not JSON: the browser is told to start again.
    const std::string kInvalid = "登录回调无效或已过期，请返回工具重新发起登录。";
    m_fake.script(Endpoint::Exchange, {.status = 401});
    EXPECT_NE(sign_in(host).find(kInvalid), std::string::npos);
    m_fake.script(Endpoint::Exchange, {.body = "<html>handoff accepted</html>"});
    EXPECT_NE(sign_in(host).find(kInvalid), std::string::npos);
    EXPECT_EQ(status_of(host)["authenticated"], false);
    EXPECT_FALSE(stored_item());

    // A refresh the service refuses keeps the session until it ends.
    m_fake.set_account({.login_expires_in = 60});
    EXPECT_NE(sign_in(host).find(kCompleted), std::string::npos);
    m_fake.script(Endpoint::Refresh, {.status = 503});
    Json status = status_of(host);
    EXPECT_EQ(status["authenticated"], true);
    for (int i = 0; i < 400 && m_fake.requests(Endpoint::Refresh) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(status_of(host), status);
    EXPECT_EQ(m_fake.requests(Endpoint::Refresh), 1) << "a failed refresh is not tried again at once";
    EXPECT_TRUE(stored_item());
    expect_no_secret_leaked();
}

TEST_F(AccountRoad, ASignOutTheKeyringKeepsFailsAndNoStartBringsTheSessionBack) {
    HostProcess &first = signed_in_host();
    ASSERT_TRUE(stored_item());
    // A locked keyring deletes nothing, and says nothing of it: the sign-out answers the failure.
    ASSERT_EQ(m_keyring->tell("lock"), "locked");
    std::string refused = Json::parse(call(first, "auth_logout", "{}", 400));
    EXPECT_EQ(refused.rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: delete system credential: ", 0), 0u) << refused;
    EXPECT_EQ(status_of(first)["authenticated"], false);
    EXPECT_EQ(m_fake.requests(Endpoint::Revoke), 1);
    first.stop();

    // Unlocked again, the keyring still holds the item: the next start does not restore the
    // session the user signed out of, and deletes the item.
    ASSERT_EQ(m_keyring->tell("restart"), "restarted");
    ASSERT_TRUE(stored_item());
    expect_the_next_start_ends_the_session();
    HostProcess &third = start_host();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status_of(third)["authenticated"], false);
    expect_no_secret_leaked();
}

TEST_F(AccountRoad, ASignOutKilledBeforeItsRevocationIsFinishedByTheNextStart) {
    HostProcess &first = signed_in_host();
    ASSERT_TRUE(stored_item());
    // Killed while the account service has not answered the revocation: the item is still there.
    m_fake.script(Endpoint::Revoke, {.stall = true});
    auto signing_out = std::async(std::launch::async, [&] { return first.invoke("auth_logout", "{}"); });
    ASSERT_TRUE(m_fake.wait_until_stalled());
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    (void)signing_out.get();
    first.stop();
    m_fake.release_stall();
    ASSERT_TRUE(stored_item());
    expect_the_next_start_ends_the_session();
    expect_no_secret_leaked();
}

TEST_F(AccountRoad, WithoutASecretServiceNothingIsKept) {
    use_keyring(false);
    HostProcess &host = start_host();
    EXPECT_NE(sign_in(host).find("登录回调无效或已过期，请返回工具重新发起登录。"), std::string::npos);
    EXPECT_EQ(status_of(host)["authenticated"], false);
    std::string refused = Json::parse(call(host, "auth_logout", "{}", 400));
    EXPECT_EQ(refused.rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Couldn't access platform secure storage: "), std::string::npos) << refused;
    // Nothing was written in the clear anywhere under the host's home or data.
    for (const auto &secret : m_fake.secrets()) {
        auto found = run_and_capture("grep", {"-rlF", secret, m_dir / "home", m_dir / "data"});
        ASSERT_TRUE(found.ok());
        EXPECT_EQ(found->stdout_text, "") << secret;
    }
    expect_no_secret_leaked();
}

TEST(HttpsAccountTransport, AnswersStatusAndBodyWithinItsLimits) {
    FakeAccountService fake;
    ASSERT_TRUE(fake.listening());
    auto transport = https_account_transport();
    const std::string refresh = fake.base_url() + "/desktop/session/refresh";

    fake.script(Endpoint::Refresh, {.status = 503, .body = "busy"});
    auto refused = transport->post_json(refresh, R"({"refresh_token":"x"})");
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "busy");

    fake.script(Endpoint::Refresh, {.body = std::string(2 << 20, 'x')});
    auto large = transport->post_json(refresh, R"({"refresh_token":"x"})");
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error(), "the answer is larger than 1 MiB");

    // Plain http is refused before any connection unless the host is this machine's loopback.
    auto plain = transport->post_json("http://account.example.com/desktop/session/refresh", "{}");
    ASSERT_FALSE(plain.ok());
    EXPECT_NE(plain.error().find("https"), std::string::npos);
    EXPECT_FALSE(transport->post_json("http://127.0.0.1:1/x", "{}").ok());
    EXPECT_EQ(fake.requests(Endpoint::Refresh), 2);
}
