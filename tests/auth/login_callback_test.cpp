// The browser's return to the loopback callback, as a browser would send it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/browser_login.h"
#include "auth_fixture.h"

using namespace vaxo;

namespace {

using Access = AuthServiceTestAccess;
// These two sentinels are never sent as bytes. With kSilent, browse half-closes its write side.
// With kIdle, browse writes nothing and keeps the connection open until the listener answers or
// closes.
constexpr const char *kSilent = "<sends nothing and closes>";
constexpr const char *kIdle = "<sends nothing and stays>";

// The port and state tie a callback to one login's listener, and the verifier lets the test
// predict the exchange body.
struct StartedLogin {
    int port = 0;
    std::string state;
    std::string verifier;
    Json answer;
};

// One connection to the listener: the request's bytes out, the whole answer in (empty when the
// listener is gone or closed without answering).
std::string browse(int port, const std::string &request) {
    // Reads until the listener closes, errors, or stays silent for 10 s. An empty result therefore
    // means the connection failed or the listener closed without writing.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        if (request == kSilent)
            ::shutdown(fd, SHUT_WR);
        else if (request != kIdle)
            (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 10'000) <= 0)
                break;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// Replaces every "{stateN}" with the Nth login's state. With two logins, "state={state1}" gets the
// second login's state.
std::string fill(std::string text, const std::vector<StartedLogin> &logins) {
    for (size_t i = 0; i < logins.size(); ++i) {
        std::string mark = "{state" + std::to_string(i) + "}";
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), logins[i].state);
    }
    return text;
}

class LoginCallbackTest : public AuthFixture {
protected:
    StartedLogin start() {
        auto answer = service().start_login();
        EXPECT_TRUE(answer.ok()) << answer.error();
        StartedLogin login;
        login.answer = *answer;
        std::string redirect = (*answer)["redirect_uri"];
        login.port = std::stoi(redirect.substr(redirect.rfind(':') + 1));
        // The pending login is copied out under its lock; this assumes start_login has just left
        // one in place.
        auto pending = Access::pending_login(service()).with_locked([](auto &p) { return p; }).value();
        login.state = pending->state;
        login.verifier = pending->code_verifier;
        return login;
    }
    bool pending() {
        return Access::pending_login(service()).with_locked([](auto &p) { return p.has_value(); }).value();
    }
};

// This is the exchange URL the service is expected to post to. kSession is a complete answer
// naming subject s9, refresh token r9 and 600 seconds of life.
const std::string kExchangeUrl = "https://account.test/desktop/session/exchange";
const std::string kSession =
    R"({"subject_id":"s9","username":"lei","display_name":"李雷","email":"l@x","expires_in":600,"refresh_token":"r9"})";

}  // namespace

// Each case starts logins, scripts the transport and store, moves the clock, sends the callbacks,
// and then checks the pages served, the pending login, the exchange sent and the account kept. The
// 300, 301 and 421 second cases pin the login's expiry at 300 s; the listener answers late
// browsers until somewhere between 400 and 421 s.
TEST_F(LoginCallbackTest, CallbackCases) {
    using Script = std::function<void(ScriptedTransport &, MemoryCredentialStore &)>;
    const Script session = [](auto &t, auto &) { t.answer(200, kSession); };
    struct Case {
        const char *name;
        int logins;                                         // started in a row; the last one is pending
        std::vector<std::pair<int, std::string>> callbacks;  // to which login's listener, what
        int64_t seconds_later;                              // when the callbacks arrive
        Script script;
        std::vector<std::optional<CallbackPage>> pages;  // none: nobody answers
        bool pending_after;
        std::optional<std::string> handoff_sent;
        std::optional<std::string> subject_after;
    } cases[] = {
        {"completed", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}}, 10,
         session, {CallbackPage::Completed}, false, "h1", "s9"},
        {"any method and path", 1, {{0, "POST /elsewhere?state={state0}&handoff=h1 HTTP/1.1\r\n\r\n"}}, 10, session,
         {CallbackPage::Completed}, false, "h1", "s9"},
        {"in the second of the expiry", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 300, session,
         {CallbackPage::Completed}, false, "h1", "s9"},
        {"no handoff", 1, {{0, "GET /callback?state={state0} HTTP/1.1\r\n"}}, 10, session,
         {CallbackPage::NotCompleted}, true, {}, {}},
        {"page icon first", 1, {{0, "GET /favicon.ico HTTP/1.1\r\n"}}, 10, session, {CallbackPage::NotCompleted}, true, {}, {}},
        {"empty handoff", 1, {{0, "GET /callback?handoff=&state={state0} HTTP/1.1\r\n"}}, 10, session,
         {CallbackPage::Invalid}, true, {}, {}},
        {"empty state", 1, {{0, "GET /callback?handoff=h1 HTTP/1.1\r\n"}}, 10, session, {CallbackPage::Invalid}, true, {}, {}},
        // The first tab's return leaves the newer pending login for its own return.
        {"wrong state, then the right one", 2,
         {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"},
          {1, "GET /callback?handoff=h2&state={state1} HTTP/1.1\r\n"}},
         10, session, {CallbackPage::Invalid, CallbackPage::Completed}, false, "h2", "s9"},
        {"a made-up state", 1,
         {{0, "GET /callback?handoff=h1&state=guess HTTP/1.1\r\n"}},
         10, session, {CallbackPage::Invalid}, true, {}, {}},
        // A browser back a little late learns the login expired; much later the port is closed.
        {"expired", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 301, session,
         {CallbackPage::Invalid}, true, {}, {}},
        {"expired, then its page icon", 1,
         {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}, {0, "GET /favicon.ico HTTP/1.1\r\n"}}, 400,
         session, {CallbackPage::Invalid, CallbackPage::NotCompleted}, true, {}, {}},
        {"expired past the grace period", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 421,
         session, {std::nullopt}, true, {}, {}},
        // A request that does not end the login leaves the port open for the real return.
        {"page icon, then the return", 1,
         {{0, "GET /favicon.ico HTTP/1.1\r\n"}, {0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         session, {CallbackPage::NotCompleted, CallbackPage::Completed}, false, "h1", "s9"},
        {"a made-up state, then the return", 1,
         {{0, "GET /callback?handoff=h0&state=guess HTTP/1.1\r\n"}, {0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}},
         10, session, {CallbackPage::Invalid, CallbackPage::Completed}, false, "h1", "s9"},
        {"refused with 401", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &) { t.answer(401, "{}"); }, {CallbackPage::Invalid}, false, "h1", {}},
        {"answer not JSON", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &) { t.answer(200, "<html>refresh_token=r9</html>"); }, {CallbackPage::Invalid}, false, "h1", {}},
        {"answer not an object", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &) { t.answer(200, "[]"); }, {CallbackPage::Invalid}, false, "h1", {}},
        {"service unreachable", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &) { t.fail("Couldn't connect to server"); }, {CallbackPage::Invalid}, false, "h1", {}},
        {"store refuses", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &s) {
             // The exchange itself succeeds here, so the only failure in this case comes from the
             // credential store.
             t.answer(200, kSession);
             s.fail_save("save system credential: Platform secure storage failure: denied");
         },
         {CallbackPage::Invalid}, false, "h1", {}},
        {"missing refresh token", 1, {{0, "GET /callback?handoff=h1&state={state0} HTTP/1.1\r\n"}}, 10,
         [](auto &t, auto &) { t.answer(200, R"({"subject_id":"s9"})"); }, {CallbackPage::Completed}, false, "h1", "s9"},
        {"percent and plus", 1, {{0, "GET /callback?handoff=a%2Bb+c%20d%2f&state={state0} HTTP/1.1\r\n"}}, 10, session,
         {CallbackPage::Completed}, false, "a+b+c d/", "s9"},
        {"second handoff wins", 1, {{0, "GET /callback?handoff=h1&state={state0}&handoff=h2 HTTP/1.1\r\n"}}, 10, session,
         {CallbackPage::Completed}, false, "h2", "s9"},
        {"sends nothing and closes", 1, {{0, kSilent}}, 10, session, {CallbackPage::NotCompleted}, true, {}, {}},
        {"sends nothing and waits", 1, {{0, kIdle}}, 10, session, {CallbackPage::NotCompleted}, true, {}, {}},
    };
    // A short read limit lets the kIdle case give up quickly and answer NotCompleted.
    m_read_timeout_ms = 300;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a new service, transport and store, with the clock back at kStart, so no
        // listener or scripted answer carries over.
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        m_wall = kStart;
        // An earlier session whose refresh token a login never keeps.
        restore({"s0", kStart + 3600, "r0", {}, {}, {}});
        std::vector<StartedLogin> logins;
        for (int i = 0; i < c.logins; ++i)
            logins.push_back(start());
        // The script is installed only after the logins have started, and it applies to the
        // callbacks that follow.
        c.script(*m_transport, *m_store);
        m_wall = kStart + c.seconds_later;
        // When no page is expected at all, the listener has to be gone before browse connects, so
        // that browse gets "".
        if (!c.pages.front()) {
            ASSERT_TRUE(threads_ended());  // the expired login's listener ends by itself
        }

        for (size_t i = 0; i < c.callbacks.size(); ++i) {
            auto &[login, request] = c.callbacks[i];
            std::string answer = browse(logins[login].port, fill(request, logins));
            EXPECT_EQ(answer, c.pages[i] ? callback_response(*c.pages[i]) : "") << i;
        }
        m_wall = kStart + 421;  // past every listener's grace period
        // All listener threads must have ended before the shared state is checked, or a late
        // exchange could still change it.
        ASSERT_TRUE(threads_ended());
        EXPECT_EQ(pending(), c.pending_after);

        auto sent = m_transport->sent();
        // At most one exchange is expected. It always carries the newest login's verifier and
        // state, even in cases where an older login's listener was also called.
        if (c.handoff_sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].url, kExchangeUrl);
            const StartedLogin &last = logins.back();
            EXPECT_EQ(sent[0].body, dump_compact(Json{{"code_verifier", last.verifier},
                                                      {"handoff", *c.handoff_sent},
                                                      {"state", last.state}}));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        AuthStatus status = service().status();
        EXPECT_EQ(status.subject_id, c.subject_after.value_or("s0"));
        // On success, the stored session and the held token agree and differ from the earlier r0.
        // Otherwise both still hold s0 and r0.
        if (c.subject_after) {
            EXPECT_EQ(stored()->subject_id, *c.subject_after);
            EXPECT_EQ(stored()->refresh_token, AuthServiceTestAccess::token_held(service()));
            EXPECT_NE(AuthServiceTestAccess::token_held(service()), "r0");
        } else {
            EXPECT_EQ(stored()->subject_id, "s0");
            EXPECT_EQ(AuthServiceTestAccess::token_held(service()), "r0");
        }
    }
}

// Idle connections (another local user's) each wait out their own limit beside the others; the
// browser's return is served at once.
TEST_F(LoginCallbackTest, IdleConnectionsNeverHoldUpTheReturn) {
    // With a 30 s read limit, serving the 20 idle connections one after another would take far
    // longer than the test allows. The Completed answer therefore shows that the return is served
    // without waiting on them.
    m_read_timeout_ms = 30'000;
    StartedLogin login = start();
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {  // more than are kept: the oldest go first
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(login.port));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    m_transport->answer(200, kSession);
    EXPECT_EQ(browse(login.port, "GET /callback?handoff=h&state=" + login.state + " HTTP/1.1\r\n"),
              callback_response(CallbackPage::Completed));
    ASSERT_TRUE(threads_ended());
    EXPECT_EQ(service().status().subject_id, "s9");
    // The idle sockets stay open until after the checks, so none of them ends early by closing.
    for (int fd : idle)
        ::close(fd);
}

// expires_at is kStart + 300, and the url is rebuilt from the state, the redirect and the
// verifier's S256 challenge.
TEST_F(LoginCallbackTest, ACompletedLoginHoldsTheAnswersAccount) {
    StartedLogin login = start();
    EXPECT_EQ(login.answer["mode"], "authorization_code_pkce_loopback");
    EXPECT_EQ(login.answer["expires_at"], kStart + 300);
    EXPECT_EQ(login.answer["started"], true);
    EXPECT_EQ(login.answer["url"], login_address("https://account.test/", login.state,
                                                 login.answer["redirect_uri"].get<std::string>(),
                                                 pkce_code_challenge(login.verifier)));
    m_transport->answer(200, kSession);
    browse(login.port, "GET /callback?handoff=h&state=" + login.state + " HTTP/1.1\r\n");
    ASSERT_TRUE(threads_ended());
    AuthStatus status = service().status();
    EXPECT_TRUE(status.authenticated);
    EXPECT_EQ(status.username, "lei");
    EXPECT_EQ(status.display_name, "李雷");
    EXPECT_EQ(status.email, "l@x");
    EXPECT_EQ(status.expires_at, kStart + 600);
    // The expected expires_at of 1700000600 is kStart + 600, the expires_in from kSession.
    EXPECT_EQ(encode_persisted_session(*stored()),
              R"({"subject_id":"s9","expires_at":1700000600,"refresh_token":"r9","username":"lei","display_name":"李雷","email":"l@x"})");
    // The listener served its one connection and is closed.
    EXPECT_EQ(browse(login.port, "GET /callback HTTP/1.1\r\n"), "");
}

// Starting a second login opens a new port and a new state, and the pending login becomes the
// second one.
TEST_F(LoginCallbackTest, ASecondStartReplacesThePendingLogin) {
    StartedLogin first = start();
    StartedLogin second = start();
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.answer["url"], second.answer["url"]);
    EXPECT_EQ(Access::pending_login(service()).with_locked([](auto &p) { return p->state; }).value(), second.state);
    // The first listener still takes its one connection.
    EXPECT_EQ(browse(first.port, "GET /favicon.ico HTTP/1.1\r\n"), callback_response(CallbackPage::NotCompleted));
    m_transport->answer(200, kSession);
    EXPECT_EQ(browse(second.port, "GET /callback?handoff=h&state=" + second.state + " HTTP/1.1\r\n"),
              callback_response(CallbackPage::Completed));
}

// The first finish_login reports the expiry and consumes the login, so a second call finds nothing
// pending.
TEST_F(LoginCallbackTest, AnExpiredPendingLoginIsConsumedByItsCallback) {
    StartedLogin login = start();
    m_wall = kStart + 301;
    EXPECT_EQ(service().finish_login("h", login.state).error(), "desktop login state expired");
    EXPECT_EQ(service().finish_login("h", login.state).error(), "desktop login was not pending");
    m_wall = kStart + 421;  // the listener answers late browsers for a while after the expiry
    ASSERT_TRUE(threads_ended());
}

// Once the pending-login lock is poisoned, both service calls report the poisoning. The
// already-open listener still serves a NotCompleted page.
TEST_F(LoginCallbackTest, PoisonedLocks) {
    StartedLogin login = start();
    Access::pending_login(service()).poison();
    EXPECT_EQ(service().finish_login("h", login.state).error(), "auth state lock poisoned");
    EXPECT_EQ(service().start_login().error(), "auth state lock poisoned");
    EXPECT_EQ(browse(login.port, "GET /favicon.ico HTTP/1.1\r\n"), callback_response(CallbackPage::NotCompleted));
}

// Starting a login against this base address fails with an AUTH_SERVICE_UNAVAILABLE error and
// leaves no pending login.
TEST_F(LoginCallbackTest, ALoginOnlyStartsAgainstAnAcceptedAddress) {
    service("http://account.example.com");
    auto refused = service().start_login();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("AUTH_SERVICE_UNAVAILABLE: 登录服务地址无效: ", 0), 0u) << refused.error();
    EXPECT_FALSE(pending());
}
