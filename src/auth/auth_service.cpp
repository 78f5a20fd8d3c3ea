#include "auth/auth_service.h"

#include <cstdlib>

#include "core/files.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr const char *kDefaultBrokerUrl = "https://account.redovovaziviz.com";
constexpr const char *kPoisoned = "auth state lock poisoned";
constexpr int64_t kRefreshLeadSeconds = 60;
constexpr int64_t kRefreshRetryMs = 60'000;

template <typename T>
std::optional<T> read_field(Guarded<std::optional<T>> &field) {
    auto value = field.with_locked([](std::optional<T> &v) { return v; });
    return value.ok() ? *value : std::nullopt;
}

template <typename T>
Status write_field(Guarded<std::optional<T>> &field, std::optional<T> value) {
    return field.with_locked([&](std::optional<T> &v) { v = std::move(value); });
}

std::optional<std::string> environment_text(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

}  // namespace

AuthService::AuthService(AuthServiceOptions options)
    : m_broker_url(std::move(options.broker_url)),
      m_credentials(options.credentials ? std::move(options.credentials) : secret_service_credential_store()),
      m_transport(options.transport ? std::move(options.transport) : https_account_transport()),
      m_wall_clock(options.wall_clock ? std::move(options.wall_clock) : std::function<int64_t()>(now)),
      m_monotonic_ms(options.monotonic_clock_ms ? std::move(options.monotonic_clock_ms)
                                                : std::function<int64_t()>(monotonic_ms)),
      m_callback_read_timeout_ms(options.callback_read_timeout_ms) {}

std::shared_ptr<AuthService> AuthService::create(std::shared_ptr<CredentialStore> credentials) {
    AuthServiceOptions options;
    options.broker_url = environment_text("VAXO_AUTH_BROKER_URL").value_or(kDefaultBrokerUrl);
    options.credentials = std::move(credentials);
    return create(std::move(options));
}

std::shared_ptr<AuthService> AuthService::create(AuthServiceOptions options) {
    return std::shared_ptr<AuthService>(new AuthService(std::move(options)));
}

// ---- status ----------------------------------------------------------------------------------

AuthStatus AuthService::status() const {
    AuthStatus status;
    auto subject = read_field(m_subject_id);
    auto username = read_field(m_username);
    auto display_name = read_field(m_display_name);
    auto email = read_field(m_email);
    auto expires = read_field(m_expires_at);
    if (!subject || !expires || wall_now() >= *expires)
        return status;
    status.authenticated = true;
    status.subject_id = subject;
    status.username = username;
    status.display_name = display_name;
    status.email = email;
    status.expires_at = expires;
    return status;
}

// ---- answers and adoption --------------------------------------------------------------------

Result<SessionAnswer> AuthService::session_from(const Result<HttpAnswer> &answer, Adoption kind) {
    bool refresh = kind == Adoption::Refresh;
    if (answer.is_error())
        return make_error((refresh ? "AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: " : "AUTH_SERVICE_UNAVAILABLE: 登录服务不可用: ") +
                          answer.error());
    if (answer->status < 200 || answer->status > 299)
        return make_error((refresh ? "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (" : "AUTH_CALLBACK_INVALID: 登录回调被拒绝 (") +
                          status_with_reason(answer->status) + ")");
    // The answer's own text is never repeated: it may carry tokens.
    auto body = try_parse_json(answer->body);
    if (!body)
        return make_error(std::string(refresh ? "AUTH_CALLBACK_INVALID: 会话续期响应无效: " : "AUTH_CALLBACK_INVALID: 登录响应无效: ") +
                          "the answer is not valid JSON");
    auto session = read_session_answer(*body);
    if (!session)
        return make_error(refresh ? "AUTH_SESSION_EXPIRED: 会话续期缺少用户标识" : "AUTH_CALLBACK_INVALID: 登录响应缺少用户标识");
    return *session;
}

Status AuthService::adopt_answer(const SessionAnswer &answer, Adoption kind, const std::string &sent_token,
                                 uint64_t generation) {
    std::optional<std::string> token = answer.refresh_token;
    if (kind == Adoption::Refresh && !token)
        token = sent_token;
    int64_t expires_at = wall_now() + answer.lifetime_seconds;
    PersistedAuthSession record{answer.subject_id, expires_at,          token,
                                answer.username,   answer.display_name, answer.email};

    // A login replaces whatever session is held: a refresh or restore still in flight for the old
    // one is dropped. A refresh that a logout or a newer login overtook belongs to a session that
    // is gone.
    if (kind == Adoption::Exchange)
        generation = m_generation.fetch_add(1) + 1;
    else if (m_generation.load() != generation)
        return {};
    Status saved = save_persisted_auth_session(*m_credentials, record);
    if (saved.is_error())
        return make_error("AUTH_CREDENTIAL_STORE_UNAVAILABLE: " + saved.error());
    if (kind == Adoption::Refresh && m_generation.load() != generation)
        return {};

    TRY(write_field<std::string>(m_subject_id, answer.subject_id));
    TRY(write_field(m_username, answer.username));
    TRY(write_field(m_display_name, answer.display_name));
    TRY(write_field(m_email, answer.email));
    if (kind == Adoption::Exchange)
        expires_at = wall_now() + answer.lifetime_seconds;
    TRY(write_field<int64_t>(m_expires_at, expires_at));
    TRY(write_field(m_refresh_token, token));
    clear_refresh_failure();
    return {};
}

void AuthService::adopt_session(const AccountSession &session) {
    (void)write_field<std::string>(m_subject_id, session.subject_id);
    (void)write_field(m_username, session.username);
    (void)write_field(m_display_name, session.display_name);
    (void)write_field(m_email, session.email);
    (void)write_field<int64_t>(m_expires_at, session.expires_at);
}

// ---- refresh ---------------------------------------------------------------------------------

void AuthService::clear_refresh_failure() { (void)write_field<RefreshFailure>(m_refresh_failure, std::nullopt); }

Status AuthService::refresh_if_needed() {
    auto expires = m_expires_at.with_locked([](std::optional<int64_t> &v) { return v; });
    // A poisoned expiry counts as due.
    if (expires.ok() && *expires && **expires > wall_now() + kRefreshLeadSeconds)
        return {};
    auto token = m_refresh_token.with_locked([](std::optional<std::string> &v) { return v; });
    if (token.is_error())
        return make_error(kPoisoned);
    if (!*token)
        return {};
    if (auto failure = read_field(m_refresh_failure)) {
        int64_t elapsed_ms = m_monotonic_ms() - failure->at_ms;
        if (elapsed_ms < kRefreshRetryMs)
            return make_error(failure->text);
    }
    Status refreshed = refresh_now(**token);
    if (refreshed.is_error()) {
        RefreshFailure failure{m_monotonic_ms(), refreshed.error()};
        (void)write_field<RefreshFailure>(m_refresh_failure, failure);
    }
    return refreshed;
}

Status AuthService::refresh_now(const std::string &token) {
    uint64_t generation = m_generation.load();
    auto answer = m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/refresh"),
                                         dump_compact(Json{{"refresh_token", token}}));
    SessionAnswer session = TRY(session_from(answer, Adoption::Refresh));
    return adopt_answer(session, Adoption::Refresh, token, generation);
}

// ---- logout ----------------------------------------------------------------------------------

Result<AuthStatus> AuthService::logout() {
    // Whatever is in flight for the session being ended is dropped from here on.
    m_generation.fetch_add(1);
    if (auto token = read_field(m_refresh_token)) {
        (void)m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/revoke"),
                                     dump_compact(Json{{"refresh_token", *token}}));
    }
    Status deleted = delete_persisted_auth_session(*m_credentials);
    TRY(write_field<std::string>(m_subject_id, std::nullopt));
    TRY(write_field<std::string>(m_username, std::nullopt));
    TRY(write_field<std::string>(m_display_name, std::nullopt));
    TRY(write_field<std::string>(m_email, std::nullopt));
    TRY(write_field<int64_t>(m_expires_at, std::nullopt));
    TRY(write_field<std::string>(m_refresh_token, std::nullopt));
    if (deleted.is_error())
        return make_error("AUTH_CREDENTIAL_STORE_UNAVAILABLE: " + deleted.error());
    return status();
}

// ---- restore ---------------------------------------------------------------------------------

void AuthService::adopt_persisted_session(const std::shared_ptr<AuthService> &service) {
    Status started = service->m_threads.start("vaxo-auth-restore", [service] { service->restore_from_store(); });
    if (started.is_error())
        diagnostic("cannot restore the persisted session: " + started.error());
}

void AuthService::restore_from_store() {
    uint64_t generation = m_generation.load();
    auto record = load_persisted_auth_session(*m_credentials);
    if (!record)
        return;
    // A login or logout that happened while the store was read takes precedence.
    auto taken = m_subject_id.with_locked([&](std::optional<std::string> &subject) {
        if (subject || m_generation.load() != generation)
            return false;
        subject = record->subject_id;
        return true;
    });
    if (!taken.ok() || !*taken)
        return;
    // Fields whose lock is poisoned are skipped; a login or logout meanwhile ends the restore.
    auto still_current = [&] { return m_generation.load() == generation; };
    if (still_current())
        (void)write_field(m_username, record->username);
    if (still_current())
        (void)write_field(m_display_name, record->display_name);
    if (still_current())
        (void)write_field(m_email, record->email);
    if (still_current())
        (void)write_field<int64_t>(m_expires_at, record->expires_at);
    if (still_current())
        (void)write_field(m_refresh_token, record->refresh_token);
}

}  // namespace vaxo
