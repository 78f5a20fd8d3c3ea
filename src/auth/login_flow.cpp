// The browser login: the loopback listener and pending login of a start, the callback thread that
// serves the browser's return, and the exchange of the handoff for a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "auth/auth_service.h"
#include "auth/browser_login.h"
#include "core/files.h"
#include "core/time.h"

namespace vaxo {

namespace {

constexpr int64_t kLoginLifetimeSeconds = 300;
constexpr size_t kCallbackReadBytes = 8192;
// How often a waiting listener looks at the clock for its login's expiry.
constexpr int kExpiryCheckMs = 500;

void send_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return;  // the browser went away; nothing else to tell it
        sent += static_cast<size_t>(wrote);
    }
}

// A browser that comes back a little after the login expired still learns so, instead of
// finding the port closed.
constexpr int64_t kExpiredGraceSeconds = 120;
// Connections served side by side, so that an idle one (another local user's) never holds up the
// browser's return; past this many the oldest is dropped.
constexpr size_t kMaxCallbackConnections = 16;

struct CallbackConnection {
    int fd;
    int64_t deadline_ms;  // monotonic: answered as an empty request if it sent nothing by then
};

// One read of at most 8192 bytes of a connection that has something to read; a failed read
// counts as an empty request.
std::string read_once(int fd) {
    std::string buffer(kCallbackReadBytes, '\0');
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
}

}  // namespace

Result<Json> AuthService::start_login() {
    if (Status address = check_account_service_url(m_broker_url); address.is_error())
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "登录服务地址无效: " + address.error());
    // Non-blocking: a connection that goes away between the poll and the accept must not leave
    // the listener stuck in accept past its login's expiry.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        std::string cause = os_message(errno);
        if (listener >= 0)
            ::close(listener);
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "无法创建本地登录回调: " + cause);
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::string cause = os_message(errno);
        ::close(listener);
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "无法读取登录回调端口: " + cause);
    }
    int port = ntohs(address.sin_port);

    auto state = random_url_token("state");
    auto verifier = state.ok() ? random_url_token("verifier") : Result<std::string>(make_error(""));
    if (state.is_error() || verifier.is_error()) {
        ::close(listener);
        return make_error(state.is_error() ? state.error() : verifier.error());
    }
    std::string challenge = pkce_code_challenge(*verifier);
    int64_t expires_at = wall_now() + kLoginLifetimeSeconds;

    Status stored = m_pending_login.with_locked(
        [&](std::optional<PendingLogin> &pending) { pending = PendingLogin{*state, *verifier, expires_at}; });
    if (stored.is_error()) {
        ::close(listener);
        return stored.release_error();
    }

    std::string redirect = loopback_redirect_address(port);
    std::string url = login_address(m_broker_url, *state, redirect, challenge);

    Status started = m_threads.start("vaxo-auth-login", [service = shared_from_this(), listener, expires_at,
                                                           login_state = *state] {
        accept_login_callback(service, listener, expires_at, login_state);
    });
    if (started.is_error()) {
        ::close(listener);
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE", "无法启动登录回调: " + started.error());
    }
    return Json{{"expires_at", expires_at},
                {"mode", "authorization_code_pkce_loopback"},
                {"redirect_uri", redirect},
                {"started", true},
                {"url", url}};
}

void AuthService::accept_login_callback(std::shared_ptr<AuthService> service, int listener, int64_t login_expires_at,
                                        std::string login_state) {
    std::vector<CallbackConnection> connections;
    bool ended = false;
    bool failed = false;
    while (!ended && !failed && service->wall_now() <= login_expires_at + kExpiredGraceSeconds) {
        int64_t now_ms = monotonic_ms();
        std::vector<pollfd> ready{{listener, POLLIN, 0}};
        int wait_ms = kExpiryCheckMs;
        for (const CallbackConnection &connection : connections) {
            ready.push_back({connection.fd, POLLIN, 0});
            wait_ms = static_cast<int>(std::clamp<int64_t>(connection.deadline_ms - now_ms, 0, wait_ms));
        }
        int polled = ::poll(ready.data(), ready.size(), wait_ms);
        if (polled < 0 && errno != EINTR)
            break;
        now_ms = monotonic_ms();
        bool expired = service->wall_now() > login_expires_at;

        // Each connection is answered once it sent something or its own limit passed (silence
        // counts as an empty request); the others wait on.
        std::vector<CallbackConnection> waiting;
        for (size_t i = 0; i < connections.size(); ++i) {
            const CallbackConnection &connection = connections[i];
            bool arrived = polled > 0 && ready[i + 1].revents != 0;
            if (ended || (!arrived && now_ms < connection.deadline_ms)) {
                waiting.push_back(connection);
                continue;
            }
            std::string request = arrived ? read_once(connection.fd) : std::string();
            CallbackPage page = service->answer_callback(request, expired);
            send_all(connection.fd, callback_response(page));
            ::close(connection.fd);
            // Over once it signed in, or once this login is no longer the one waiting.
            ended = page == CallbackPage::Completed || !service->login_pending(login_state);
        }
        connections = std::move(waiting);

        if (!ended && polled > 0 && (ready[0].revents & POLLIN)) {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
                    continue;  // interrupted, or a connection that went away before it was taken
                if (fd < 0) {
                    // Nothing more waiting now; any other failure (out of descriptors) ends the
                    // listener rather than spinning on it.
                    failed = errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
                if (connections.size() >= kMaxCallbackConnections) {
                    ::close(connections.front().fd);  // the oldest is the likeliest idle one
                    connections.erase(connections.begin());
                }
                connections.push_back({fd, now_ms + service->m_callback_read_timeout_ms});
            }
        }
    }
    for (const CallbackConnection &connection : connections)
        ::close(connection.fd);
    ::close(listener);
}

CallbackPage AuthService::answer_callback(const std::string &request, bool expired) {
    auto parameters = callback_parameters(request);
    auto handoff = parameters.find("handoff");
    if (handoff == parameters.end())
        return CallbackPage::NotCompleted;
    if (expired)
        return CallbackPage::Invalid;
    auto state = parameters.find("state");
    // The failure's text is never shown, logged or passed on: the page says all there is to say.
    Status finished = finish_login(handoff->second, state == parameters.end() ? "" : state->second);
    return finished.ok() ? CallbackPage::Completed : CallbackPage::Invalid;
}

bool AuthService::login_pending(const std::string &state) const {
    auto pending = m_pending_login.with_locked([&](std::optional<PendingLogin> &p) { return p && p->state == state; });
    return pending.ok() && *pending;
}

Status AuthService::finish_login(const std::string &handoff, const std::string &state) {
    if (handoff.empty() || state.empty())
        return make_error("invalid desktop handoff");
    // Only the return of the pending login takes it: a tab of an earlier start (or anyone who
    // guesses) is refused without ending the login that is waiting.
    bool mismatch = false;
    auto taken = m_pending_login.with_locked([&](std::optional<PendingLogin> &pending) {
        std::optional<PendingLogin> out;
        if (pending && pending->state != state) {
            mismatch = true;
            return out;
        }
        out = std::move(pending);
        pending.reset();
        return out;
    });
    if (taken.is_error())
        return taken.release_error();
    if (mismatch)
        return make_error("desktop login state expired");
    if (!*taken)
        return make_error("desktop login was not pending");
    const PendingLogin &pending = **taken;
    if (wall_now() > pending.expires_at)
        return make_error("desktop login state expired");

    auto answer = m_transport->post_json(
        account_endpoint(m_broker_url, "/desktop/session/exchange"),
        dump_compact(Json{{"code_verifier", pending.code_verifier}, {"handoff", handoff}, {"state", state}}));
    SessionAnswer session = TRY(session_from(answer, Adoption::Exchange));
    if (TRY(adopt_answer(session, Adoption::Exchange, "", 0)) == Adopted::Overtaken) {
        // A logout or a newer login came while this one was being stored: it is gone, and so is
        // the use of its refresh token.
        revoke_unused(session.refresh_token, "");
        return make_error("desktop login state expired");
    }
    return {};
}

}  // namespace vaxo
