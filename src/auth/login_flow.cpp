// The browser login: the loopback listener and pending login of a start, the callback thread that
// serves the browser's return, and the exchange of the handoff for a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "auth/auth_service.h"
#include "auth/browser_login.h"
#include "core/files.h"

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

// One read of at most 8192 bytes, once something arrived; a connection silent for `timeout_ms`
// (or a failed read) counts as an empty request.
std::string read_request_once(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0)
        return {};
    std::string buffer(kCallbackReadBytes, '\0');
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
}

}  // namespace

Result<Json> AuthService::start_login() {
    if (Status address = check_account_service_url(m_broker_url); address.is_error())
        return make_error("AUTH_SERVICE_UNAVAILABLE: 登录服务地址无效: " + address.error());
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
        return make_error("AUTH_SERVICE_UNAVAILABLE: 无法创建本地登录回调: " + cause);
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::string cause = os_message(errno);
        ::close(listener);
        return make_error("AUTH_SERVICE_UNAVAILABLE: 无法读取登录回调端口: " + cause);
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
        return make_error(stored.error());
    }

    std::string redirect = loopback_redirect_address(port);
    std::string url = login_address(m_broker_url, *state, redirect, challenge);

    Status started = m_threads.start("vaxo-auth-callback", [service = shared_from_this(), listener, expires_at] {
        accept_login_callback(service, listener, expires_at);
    });
    if (started.is_error()) {
        ::close(listener);
        return make_error("AUTH_SERVICE_UNAVAILABLE: 无法启动登录回调: " + started.error());
    }
    return Json{{"expires_at", expires_at},
                {"mode", "authorization_code_pkce_loopback"},
                {"redirect_uri", redirect},
                {"started", true},
                {"url", url}};
}

void AuthService::accept_login_callback(std::shared_ptr<AuthService> service, int listener, int64_t login_expires_at) {
    int connection = -1;
    // Waits for the browser until the login expires; an expired login's listener serves nobody.
    while (connection < 0) {
        if (service->wall_now() > login_expires_at)
            break;
        pollfd ready{listener, POLLIN, 0};
        int polled = ::poll(&ready, 1, kExpiryCheckMs);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0)
            continue;
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
            break;
    }
    if (connection < 0) {
        ::close(listener);
        return;
    }

    std::string request = read_request_once(connection, service->m_callback_read_timeout_ms);
    auto parameters = callback_parameters(request);
    CallbackPage page = CallbackPage::NotCompleted;
    if (auto handoff = parameters.find("handoff"); handoff != parameters.end()) {
        auto state = parameters.find("state");
        Status finished = service->finish_login(handoff->second, state == parameters.end() ? "" : state->second);
        // The failure's text is never shown, logged or passed on: the page says all there is to say.
        page = finished.ok() ? CallbackPage::Completed : CallbackPage::Invalid;
    }
    send_all(connection, callback_response(page));
    ::close(connection);
    ::close(listener);
}

Status AuthService::finish_login(const std::string &handoff, const std::string &state) {
    if (handoff.empty() || state.empty())
        return make_error("invalid desktop handoff");
    auto taken = m_pending_login.with_locked([](std::optional<PendingLogin> &pending) {
        std::optional<PendingLogin> out = std::move(pending);
        pending.reset();
        return out;
    });
    if (taken.is_error())
        return make_error(taken.error());
    if (!*taken)
        return make_error("desktop login was not pending");
    const PendingLogin &pending = **taken;
    if (state != pending.state || wall_now() > pending.expires_at)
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
