/*
 * Runs a small HTTP/1.1 server on a kernel-chosen loopback port that plays the account service for
 * login tests. A listener thread accepts connections, and each connection gets its own thread.
 * That thread reads one request, sends one reply and closes. route() picks an endpoint, applies
 * any scripted answer and calls the matching handler; the handlers record issued secrets,
 * handoffs, live and revoked refresh tokens and refusal reasons under m_mutex for the test to read
 * back. Scripts, stalls and counters are shared between the test thread and the connection
 * threads, so every read and write of them takes m_mutex.
 */
#include "fake_account_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/browser_login.h"
#include "core/encoding.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/percent_text.h"
#include "core/utf8.h"

namespace vaxo::testing_fakes {

namespace {

// Splits the query after the first '?' into decoded name/value pairs. Empty pieces such as the
// middle of "a=1&&b=2" are skipped, and a piece without '=' maps to "". A repeated name keeps its
// last value, so "handoff=h1&handoff=h2" yields h2.
std::map<std::string, std::string> query_of(const std::string &target) {
    std::map<std::string, std::string> values;
    size_t mark = target.find('?');
    if (mark == std::string::npos)
        return values;
    std::string query = target.substr(mark + 1);
    size_t at = 0;
    // Using <= lets the piece after a trailing '&' be visited; it is empty, so it is dropped.
    while (at <= query.size()) {
        size_t amp = query.find('&', at);
        std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        size_t equals = piece.find('=');
        if (!piece.empty())
            values[percent_decode_lenient(piece.substr(0, equals))] =
                equals == std::string::npos ? "" : percent_decode_lenient(piece.substr(equals + 1));
        if (amp == std::string::npos)
            break;
        at = amp + 1;
    }
    return values;
}

// The body must be a JSON object with exactly these string members.
std::optional<Json> exact_body(const std::string &body, std::initializer_list<const char *> keys) {
    // The member count must equal the key count, so any extra member makes the body fail even when
    // every wanted key is present.
    auto parsed = parse_json(body);
    if (parsed.is_error() || !parsed->is_object() || parsed->size() != keys.size())
        return std::nullopt;
    for (const char *key : keys) {
        auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_string())
            return std::nullopt;
    }
    // The host writes compact JSON with sorted keys.
    if (dump_compact(*parsed) != body)
        return std::nullopt;
    return *parsed;
}

bool is_loopback_callback(const std::string &redirect) {
    const std::string prefix = "http://127.0.0.1:";
    if (redirect.rfind(prefix, 0) != 0)
        return false;
    size_t slash = redirect.find('/', prefix.size());
    if (slash == std::string::npos || redirect.substr(slash) != "/callback" || slash == prefix.size())
        return false;
    return redirect.find_first_not_of("0123456789", prefix.size()) == slash;
}

}  // namespace

// The zeroed address has port 0, so bind() lets the kernel choose a free port, and getsockname()
// reads that port back. If any step fails, m_port stays 0, listening() reports false and no
// acceptor thread is started.
FakeAccountService::FakeAccountService() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

// Setting m_released wakes any request held by a stall, so its connection thread can finish. The
// acceptor is joined before m_connections is swapped out, so no thread can be added after the
// swap. A joinable std::thread that is destroyed without being joined would call std::terminate.
FakeAccountService::~FakeAccountService() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_released = true;
        m_changed.notify_all();
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        connections.swap(m_connections);
    }
    for (auto &connection : connections)
        connection.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

// The 100 ms poll bounds how long the loop takes to notice m_stopping. Connection threads pile up
// in m_connections until the destructor joins them.
void FakeAccountService::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
        }
        pollfd ready{m_listener, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard lock(m_mutex);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Reads until the head and Content-Length bytes of body have arrived, the peer closes, or 10 s
// pass without data. For example, with the head ending at offset 100 and a Content-Length of 20,
// reading stops once 124 bytes are held. A request whose head never completes gets the 400 "bad
// request" reply.
void FakeAccountService::serve(int fd) {
    std::string data;
    char buffer[8192];
    size_t head_end = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) <= 0)
            break;
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        data.append(buffer, static_cast<size_t>(got));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            // The head is lowered before the search, so the header name matches in any case.
            std::string lower = ascii_lower(data.substr(0, head_end));
            size_t at = lower.find("content-length:");
            wanted = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + wanted)
            break;
    }
    Reply reply{400, {}, "bad request"};
    if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        std::string line = head.substr(0, line_end);
        std::map<std::string, std::string> headers;
        // Header names are stored lowercased and values without leading spaces; a repeated header
        // keeps its last value.
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t end = head.find("\r\n", at);
            std::string header = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t colon = header.find(':');
            if (colon != std::string::npos)
                headers[ascii_lower(header.substr(0, colon))] = header.substr(header.find_first_not_of(' ', colon + 1));
            if (end == std::string::npos)
                break;
            at = end + 2;
        }
        size_t space = line.find(' ');
        size_t second = line.find(' ', space + 1);
        // The request line is split at its first two spaces into method and target; the body
        // passed on is exactly the announced length.
        if (space != std::string::npos && second != std::string::npos)
            reply = route(line.substr(0, space), line.substr(space + 1, second - space - 1), headers,
                          data.substr(head_end + 4, wanted));
    }
    // Every reply carries its own Content-Length and Connection: close, followed by the reply's
    // headers.
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\nContent-Length: " +
                       std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : reply.headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n" + reply.body;
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::close(fd);
}

FakeAccountService::Reply FakeAccountService::route(const std::string &method, const std::string &target,
                                                    const std::map<std::string, std::string> &headers,
                                                    const std::string &body) {
    // The query is dropped for matching, but the whole target still reaches login_start.
    std::string path = target.substr(0, target.find('?'));
    std::optional<Endpoint> endpoint;
    if (method == "GET" && path == "/desktop/login/start")
        endpoint = Endpoint::LoginStart;
    else if (method == "POST" && path == "/desktop/session/exchange")
        endpoint = Endpoint::Exchange;
    else if (method == "POST" && path == "/desktop/session/refresh")
        endpoint = Endpoint::Refresh;
    else if (method == "POST" && path == "/desktop/session/revoke")
        endpoint = Endpoint::Revoke;
    if (!endpoint)
        return refuse(404, "no such endpoint: " + method + " " + path);
    // The content type must equal "application/json" exactly, so "application/json; charset=utf-8"
    // gets a 415.
    if (*endpoint != Endpoint::LoginStart) {
        auto type = headers.find("content-type");
        if (type == headers.end() || type->second != "application/json")
            return refuse(415, "request body is not declared as JSON");
    }

    std::optional<ScriptedAnswer> scripted;
    {
        std::lock_guard lock(m_mutex);
        // The count rises before any script or handler check, so requests that a handler later
        // refuses are counted too. Unknown endpoints and 415s are not counted.
        ++m_counts[*endpoint];
        auto &queue = m_scripts[*endpoint];
        // Scripts are consumed first in, first out, one per request to that endpoint.
        if (!queue.empty()) {
            scripted = queue.front();
            queue.erase(queue.begin());
        }
    }
    Reply reply;
    // A script with status 200 and no body does not replace the answer, so a stall-only script
    // holds the normal handler's reply. A non-200 script without a body sends "{}".
    if (scripted && (scripted->status != 200 || scripted->body))
        reply = Reply{scripted->status, {{"Content-Type", "application/json"}}, scripted->body.value_or("{}")};
    else if (*endpoint == Endpoint::LoginStart)
        reply = login_start(target);
    else if (*endpoint == Endpoint::Exchange)
        reply = exchange(body);
    else if (*endpoint == Endpoint::Refresh)
        reply = refresh(body);
    else
        reply = revoke(body);
    // The handler has already run here, so effects such as token rotation have happened before the
    // reply is held back.
    if (scripted && scripted->stall) {
        std::unique_lock lock(m_mutex);
        m_stalled = true;
        m_changed.notify_all();
        // Released by the test or by the fake's end; a forgotten stall ends by itself.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_released; });
    }
    return reply;
}

// The challenge must be 43 characters, which is the unpadded base64url length of a 32-byte SHA-256
// digest (ceil(256 / 6) = 43).
FakeAccountService::Reply FakeAccountService::login_start(const std::string &target) {
    auto query = query_of(target);
    for (const char *key : {"state", "redirect_uri", "code_challenge", "code_challenge_method"})
        if (!query.count(key))
            return refuse(400, std::string("login start without ") + key);
    if (query["code_challenge_method"] != "S256")
        return refuse(400, "challenge method is not S256");
    if (query["code_challenge"].size() != 43)
        return refuse(400, "challenge is not a SHA-256 digest in base64url");
    if (!is_loopback_callback(query["redirect_uri"]))
        return refuse(400, "redirect is not a loopback callback: " + query["redirect_uri"]);
    // Handoffs carry "+" and "/" so that the callback's percent-decoding matters.
    std::string handoff = issue("hand+off/");
    {
        std::lock_guard lock(m_mutex);
        // The handoff is remembered with the state and challenge it was issued for, so exchange
        // can check the pair later.
        m_handoffs[handoff] = Handoff{query["state"], query["redirect_uri"], query["code_challenge"]};
    }
    // Both values are percent-encoded into the redirect's query, which is the form the callback
    // listener receives.
    std::string location = query["redirect_uri"] + "?handoff=" + percent_encode(handoff) +
                           "&state=" + percent_encode(query["state"]);
    return Reply{302, {{"Location", location}, {"Content-Type", "text/plain"}}, "to the application"};
}

// The body must be exactly the three string members in compact form.
FakeAccountService::Reply FakeAccountService::exchange(const std::string &body) {
    auto request = exact_body(body, {"code_verifier", "handoff", "state"});
    if (!request)
        return refuse(400, "exchange body is not exactly {code_verifier, handoff, state}: " + body);
    std::string verifier = (*request)["code_verifier"], handoff = (*request)["handoff"], state = (*request)["state"];
    long expires_in;
    {
        std::lock_guard lock(m_mutex);
        // The verifier is recorded as a secret before any check, so secrets() also lists verifiers
        // from refused exchanges.
        m_secrets.push_back(verifier);
        auto found = m_handoffs.find(handoff);
        if (found == m_handoffs.end())
            return refuse(400, "unknown handoff");
        if (found->second.used)
            return refuse(400, "handoff used twice");
        found->second.used = true;  // one time, whatever follows
        if (found->second.state != state)
            return refuse(400, "handoff was issued for another state");
        if (pkce_code_challenge(verifier) != found->second.challenge)
            return refuse(400, "verifier does not match the challenge");
        // The lifetime is read under the lock, and session_answer is called after the lock is
        // released because it takes m_mutex itself.
        expires_in = m_account.login_expires_in;
    }
    return session_answer(expires_in);
}

// The refusal message tells a revoked token apart from one that was never issued.
FakeAccountService::Reply FakeAccountService::refresh(const std::string &body) {
    auto request = exact_body(body, {"refresh_token"});
    if (!request)
        return refuse(400, "refresh body is not exactly {refresh_token}: " + body);
    std::string token = (*request)["refresh_token"];
    long expires_in;
    {
        std::lock_guard lock(m_mutex);
        if (!m_live.count(token))
            return refuse(401, m_revoked.count(token) ? "refresh with a revoked token" : "refresh with an unknown token");
        // Rotation: the used token ends here.
        m_live.erase(token);
        m_revoked.insert(token);
        // A refresh answers with refresh_expires_in, while a login exchange uses login_expires_in.
        expires_in = m_account.refresh_expires_in;
    }
    return session_answer(expires_in);
}

// Any well-formed body gets 200 "{}", and the token goes into m_revoked even if it was never
// issued.
FakeAccountService::Reply FakeAccountService::revoke(const std::string &body) {
    auto request = exact_body(body, {"refresh_token"});
    if (!request)
        return refuse(400, "revoke body is not exactly {refresh_token}: " + body);
    std::lock_guard lock(m_mutex);
    m_live.erase((*request)["refresh_token"].get<std::string>());
    m_revoked.insert((*request)["refresh_token"].get<std::string>());
    return Reply{200, {{"Content-Type", "application/json"}}, "{}"};
}

// Two new tokens are issued, and both are recorded as secrets. Only the refresh token becomes
// live, so only it can be used in a later refresh or found by live_refresh_tokens().
FakeAccountService::Reply FakeAccountService::session_answer(long expires_in) {
    std::string refresh_token = issue("refresh-");
    std::string access_token = issue("access-");
    std::lock_guard lock(m_mutex);
    m_live.insert(refresh_token);
    Json answer{{"subject_id", m_account.subject_id},
                {"user", {{"username", m_account.username}, {"displayName", m_account.display_name}, {"email", m_account.email}}},
                {"expires_in", expires_in},
                {"refresh_token", refresh_token},
                {"access_token", access_token},
                {"token_type", "Bearer"}};
    return Reply{200, {{"Content-Type", "application/json"}}, dump_compact(answer)};
}

// The client sees only a generic invalid_request body; the specific reason is kept for refusals().
FakeAccountService::Reply FakeAccountService::refuse(int status, const std::string &why) {
    std::lock_guard lock(m_mutex);
    m_refusals.push_back(why);
    return Reply{status, {{"Content-Type", "application/json"}}, R"({"error":"invalid_request"})"};
}

// The token is the prefix followed by 18 bytes as 36 lowercase hex digits, for example "refresh-"
// plus 36 digits, 44 characters in all.
std::string FakeAccountService::issue(const std::string &prefix) {
    auto bytes = secure_random_bytes(18).value_or(std::vector<uint8_t>(18, 7));
    std::string token = prefix + hex_lower(bytes.data(), bytes.size());
    std::lock_guard lock(m_mutex);
    m_secrets.push_back(token);
    return token;
}

void FakeAccountService::set_account(FakeAccount account) {
    std::lock_guard lock(m_mutex);
    m_account = std::move(account);
}

// Scripting a stall clears both flags, so an earlier release or stall cannot satisfy the new one.
void FakeAccountService::script(Endpoint endpoint, ScriptedAnswer answer) {
    std::lock_guard lock(m_mutex);
    if (answer.stall) {
        m_stalled = false;
        m_released = false;
    }
    m_scripts[endpoint].push_back(std::move(answer));
}

// Returns false if no request reaches a stall within 30 s.
bool FakeAccountService::wait_until_stalled() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_stalled; });
}

void FakeAccountService::release_stall() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

// operator[] creates a zero entry for an endpoint that was never requested, so the answer is 0.
int FakeAccountService::requests(Endpoint endpoint) {
    std::lock_guard lock(m_mutex);
    return m_counts[endpoint];
}

std::vector<std::string> FakeAccountService::secrets() {
    std::lock_guard lock(m_mutex);
    return m_secrets;
}

std::set<std::string> FakeAccountService::live_refresh_tokens() {
    std::lock_guard lock(m_mutex);
    return m_live;
}

std::set<std::string> FakeAccountService::revoked_refresh_tokens() {
    std::lock_guard lock(m_mutex);
    return m_revoked;
}

std::vector<std::string> FakeAccountService::refusals() {
    std::lock_guard lock(m_mutex);
    return m_refusals;
}

}  // namespace vaxo::testing_fakes
