/*
 * Keeps the signed-in session twice: in per-field Guarded optionals and in one CredentialStore
 * item. A generation counter orders concurrent changes. A login exchange and a logout each raise
 * it, while a refresh or restore captures it at the start. Every later write, whether to a field,
 * to the stored item or to the sign-out mark, happens only while the captured value is current, so
 * an overtaken operation quietly stops. Refresh answers pass through session_from and then
 * adopt_answer, which writes the stored item before the memory fields. Restore and background
 * refresh run on m_threads, each holding a shared_ptr to the service.
 */
#include "auth/auth_service.h"

#include <cstdlib>

#include "core/files.h"
#include "core/time.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

constexpr const char *kDefaultBrokerUrl = "https://account.redovovaziviz.com";
constexpr const char *kPoisoned = "auth state lock poisoned";
// A refresh is due once the session ends within this many seconds.
constexpr int64_t kRefreshLeadSeconds = 60;
// Back-off after a failed refresh, on the monotonic clock.
constexpr int64_t kRefreshRetryMs = 60'000;

// Copies the value under the field's lock; a poisoned lock reads as absent.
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

// Empty options take the Secret Service store, the libcurl transport and the process clocks.
// m_item_writes is built from m_credentials, which works because m_credentials is declared earlier
// and so is initialized first.
AuthService::AuthService(AuthServiceOptions options)
    : m_broker_url(std::move(options.broker_url)),
      m_credentials(options.credentials ? std::move(options.credentials) : secret_service_credential_store()),
      m_transport(options.transport ? std::move(options.transport) : https_account_transport()),
      m_wall_clock(options.wall_clock ? std::move(options.wall_clock) : std::function<int64_t()>(now)),
      m_monotonic_ms(options.monotonic_clock_ms ? std::move(options.monotonic_clock_ms)
                                                : std::function<int64_t()>(monotonic_ms)),
      m_callback_read_timeout_ms(options.callback_read_timeout_ms),
      m_item_writes("credential store lock poisoned", m_credentials),
      m_signed_out(std::move(options.signed_out_mark_path)) {}

std::shared_ptr<AuthService> AuthService::create(std::shared_ptr<CredentialStore> credentials,
                                                 std::string signed_out_mark_path) {
    AuthServiceOptions options;
    options.broker_url = environment_text("VAXO_AUTH_BROKER_URL").value_or(kDefaultBrokerUrl);
    options.credentials = std::move(credentials);
    options.signed_out_mark_path = std::move(signed_out_mark_path);
    return create(std::move(options));
}

// new instead of make_shared because the constructor is private; the object must be owned by a
// shared_ptr for shared_from_this in refresh_in_background.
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
    // Each field is read under its own lock, so the snapshot is not atomic across fields. Signed
    // in only with a subject and an expiry still in the future: with expiry 1000, a clock at 1000
    // already answers signed out.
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
    // The failure codes differ by variant: an HTTP rejection is AUTH_SESSION_EXPIRED for a refresh
    // and AUTH_CALLBACK_INVALID for a login. A body that is not JSON is AUTH_CALLBACK_INVALID for
    // both.
    bool refresh = kind == Adoption::Refresh;
    if (answer.is_error())
        return make_coded_error("AUTH_SERVICE_UNAVAILABLE",
                                (refresh ? "会话续期服务不可用: " : "登录服务不可用: ") + answer.error());
    if (answer->status < 200 || answer->status > 299)
        return make_coded_error(refresh ? "AUTH_SESSION_EXPIRED" : "AUTH_CALLBACK_INVALID",
                                (refresh ? "会话续期被拒绝 (" : "登录回调被拒绝 (") + status_with_reason(answer->status) + ")");
    // The answer's own text is never repeated: it may carry tokens.
    auto body = try_parse_json(answer->body);
    if (!body)
        return make_coded_error("AUTH_CALLBACK_INVALID", std::string(refresh ? "会话续期响应无效: " : "登录响应无效: ") +
                                                             "the answer is not valid JSON");
    auto session = read_session_answer(*body);
    if (!session)
        return make_coded_error(refresh ? "AUTH_SESSION_EXPIRED" : "AUTH_CALLBACK_INVALID",
                                refresh ? "会话续期缺少用户标识" : "登录响应缺少用户标识");
    return *session;
}

template <typename T>
Result<bool> AuthService::write_if_current(Guarded<std::optional<T>> &field, std::optional<T> value,
                                          uint64_t generation) {
    // The generation is compared inside this field's lock. A logout or exchange that raises it
    // afterwards writes the same field later, under the same lock, and so wins.
    return field.with_locked([&](std::optional<T> &v) {
        if (m_generation.load() != generation)
            return false;
        v = std::move(value);
        return true;
    });
}

Result<bool> AuthService::change_item_if_current(const std::optional<PersistedAuthSession> &record,
                                                 uint64_t generation) {
    // Holding m_item_writes across the store call puts saves and deletes in a row, so no write of
    // an older generation lands after one that passed its check. The mark is cleared in the same
    // hold.
    return m_item_writes.with_locked([&](std::shared_ptr<CredentialStore> &store) -> Result<bool> {
        if (m_generation.load() != generation)
            return false;
        TRY(record ? save_persisted_auth_session(*store, *record) : delete_persisted_auth_session(*store));
        // The item signed out of is gone; a later start finds nothing, or the new session.
        ignore_failure(change_mark_if_current(false, generation),
                       "a mark left behind only makes a start delete the item again");
        return true;
    });
}

// m_mark_lock makes the check and the change one step; a stale generation returns success and
// changes nothing.
Status AuthService::change_mark_if_current(bool signed_out, uint64_t generation) {
    std::lock_guard lock(m_mark_lock);
    if (m_generation.load() != generation)
        return {};
    return signed_out ? m_signed_out.set() : m_signed_out.clear();
}

Result<AuthService::Adopted> AuthService::adopt_answer(const SessionAnswer &answer, Adoption kind,
                                                       const std::string &sent_token, uint64_t generation) {
    // A refresh answer without a token keeps the one that was sent; a login answer without one
    // holds no refresh token.
    std::optional<std::string> token = answer.refresh_token;
    if (kind == Adoption::Refresh && !token)
        token = sent_token;
    // At wall time 1000 with a lifetime of 3600, the session ends at 4600.
    int64_t expires_at = wall_now() + answer.lifetime_seconds;
    PersistedAuthSession record{answer.subject_id, expires_at,          token,
                                answer.username,   answer.display_name, answer.email};

    // A login replaces whatever session is held: a refresh or restore still in flight for the old
    // one is dropped. A refresh that a logout or a newer login overtook belongs to a session that
    // is gone; so does a login that a logout or a newer login overtook.
    if (kind == Adoption::Exchange)
        generation = ++m_generation;
    auto saved = change_item_if_current(record, generation);
    if (saved.is_error())
        return make_coded_error("AUTH_CREDENTIAL_STORE_UNAVAILABLE", saved.error());
    if (!*saved)
        return Adopted::Overtaken;

    // Written one by one: once a newer generation appears midway, the rest are left to the
    // operation that raised it.
    if (!TRY(write_if_current<std::string>(m_subject_id, answer.subject_id, generation)) ||
        !TRY(write_if_current(m_username, answer.username, generation)) ||
        !TRY(write_if_current(m_display_name, answer.display_name, generation)) ||
        !TRY(write_if_current(m_email, answer.email, generation)))
        return Adopted::Overtaken;
    // A login measures its expiry again after the store write, so time spent saving does not
    // shorten the session in memory; the stored record keeps the earlier value.
    if (kind == Adoption::Exchange)
        expires_at = wall_now() + answer.lifetime_seconds;
    if (!TRY(write_if_current<int64_t>(m_expires_at, expires_at, generation)) ||
        !TRY(write_if_current(m_refresh_token, token, generation)))
        return Adopted::Overtaken;
    // A successful adoption clears the back-off, so the next failure is timed afresh.
    ignore_failure(write_if_current<RefreshFailure>(m_refresh_failure, std::nullopt, generation), "a poisoned lock fails the next use too, which answers it");
    return Adopted::Yes;
}

// Nothing to revoke when no token came back or the service returned the one that was sent.
void AuthService::revoke_unused(const std::optional<std::string> &received, const std::string &sent) {
    if (!received || *received == sent)
        return;
    ignore_failure(m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/revoke"),
                                 dump_compact(Json{{"refresh_token", *received}})), "revoking is best effort: the token is forgotten here either way");
}

void AuthService::adopt_session(const AccountSession &session) {
    ignore_failure(write_field<std::string>(m_subject_id, session.subject_id), "a poisoned lock fails the next use too, which answers it");
    ignore_failure(write_field(m_username, session.username), "a poisoned lock fails the next use too, which answers it");
    ignore_failure(write_field(m_display_name, session.display_name), "a poisoned lock fails the next use too, which answers it");
    ignore_failure(write_field(m_email, session.email), "a poisoned lock fails the next use too, which answers it");
    ignore_failure(write_field<int64_t>(m_expires_at, session.expires_at), "a poisoned lock fails the next use too, which answers it");
}

// ---- refresh ---------------------------------------------------------------------------------

Status AuthService::refresh_if_needed() {
    // Due when no expiry is held or it is within the lead. With now at 1000, an expiry of 1100 is
    // beyond 1060 and skips the refresh. With now at 1050, 1100 is not beyond 1110, so it
    // refreshes.
    auto expires = m_expires_at.with_locked([](std::optional<int64_t> &v) { return v; });
    // A poisoned expiry counts as due.
    if (expires.ok() && *expires && **expires > wall_now() + kRefreshLeadSeconds)
        return {};
    // The generation is taken before the token: whatever this refresh records belongs to the
    // session the token came from.
    uint64_t generation = m_generation.load();
    auto token = m_refresh_token.with_locked([](std::optional<std::string> &v) { return v; });
    if (token.is_error())
        return make_error(kPoisoned);
    // No refresh token means nothing can be renewed, which is not an error.
    if (!*token)
        return {};
    // Failed at 5 000 ms and asked at 30 000 ms: 25 000 ms have elapsed, under 60 000, so the old
    // text is answered without a request.
    if (auto failure = read_field(m_refresh_failure)) {
        int64_t elapsed_ms = m_monotonic_ms() - failure->at_ms;
        if (elapsed_ms < kRefreshRetryMs)
            return make_error(failure->text);
    }
    Status refreshed = refresh_now(**token, generation);
    if (refreshed.is_error()) {
        // Recorded only while the refreshed session is current, so a newer login does not inherit
        // its back-off.
        RefreshFailure failure{m_monotonic_ms(), refreshed.error()};
        ignore_failure(write_if_current<RefreshFailure>(m_refresh_failure, failure, generation), "a poisoned lock fails the next use too, which answers it");
    }
    return refreshed;
}

void AuthService::refresh_in_background() {
    auto expires = m_expires_at.with_locked([](std::optional<int64_t> &v) { return v; });
    if (expires.ok() && *expires && **expires > wall_now() + kRefreshLeadSeconds)
        return;
    if (!read_field(m_refresh_token))
        return;
    // exchange returns the previous value: only the caller that saw false starts a thread, and
    // that thread clears the flag when done.
    if (m_background_refresh.exchange(true))
        return;
    Status started = m_threads.start("vaxo-auth-renew", [service = shared_from_this()] {
        ignore_failure(service->refresh_if_needed(), "a failure is recorded there and answered to nobody");
        service->m_background_refresh = false;
    });
    if (started.is_error()) {
        // Cleared on a failed start so a later read can try again.
        m_background_refresh = false;
        diagnostic("cannot refresh the session: " + started.error());
    }
}

Status AuthService::refresh_now(const std::string &token, uint64_t generation) {
    auto answer = m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/refresh"),
                                         dump_compact(Json{{"refresh_token", token}}));
    SessionAnswer session = TRY(session_from(answer, Adoption::Refresh));
    // Not adopted because a logout or login came first; a token the service rotated for it is
    // revoked.
    if (TRY(adopt_answer(session, Adoption::Refresh, token, generation)) == Adopted::Overtaken)
        revoke_unused(session.refresh_token, token);  // the service rotated a token nobody keeps
    return {};
}

// ---- logout ----------------------------------------------------------------------------------

Result<AuthStatus> AuthService::logout() {
    // Whatever is in flight for the session being ended is dropped from here on; a login that
    // completes after this point is newer and stays.
    uint64_t generation = ++m_generation;
    // Kept on disk before anything is undone: killed at any later step, or left with an item the
    // store would not delete, the next start restores nothing (and ends what is left).
    ignore_failure(change_mark_if_current(true, generation),
                   "without the mark the deletion below still decides, and its failure is answered");
    // Revoked while the token can still be read, before the fields are cleared.
    if (auto token = read_field(m_refresh_token)) {
        ignore_failure(m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/revoke"),
                                     dump_compact(Json{{"refresh_token", *token}})), "revoking is best effort: the token is forgotten here either way");
    }
    // The deletion runs before the fields are cleared, but its failure is answered only after
    // them, so memory is cleared even when the store refuses.
    auto deleted = change_item_if_current(std::nullopt, generation);
    if (!TRY(write_if_current<std::string>(m_subject_id, std::nullopt, generation)) ||
        !TRY(write_if_current<std::string>(m_username, std::nullopt, generation)) ||
        !TRY(write_if_current<std::string>(m_display_name, std::nullopt, generation)) ||
        !TRY(write_if_current<std::string>(m_email, std::nullopt, generation)) ||
        !TRY(write_if_current<int64_t>(m_expires_at, std::nullopt, generation)) ||
        !TRY(write_if_current<std::string>(m_refresh_token, std::nullopt, generation)))
        return status();  // a newer login came in meanwhile
    if (deleted.is_error())
        return make_coded_error("AUTH_CREDENTIAL_STORE_UNAVAILABLE", deleted.error());
    return status();
}

// ---- restore ---------------------------------------------------------------------------------

void AuthService::adopt_persisted_session(const std::shared_ptr<AuthService> &service) {
    // The thread captures the shared_ptr, keeping the service alive while the store is read; it
    // runs as "vaxo-auth-load".
    Status started = service->m_threads.start("vaxo-auth-load", [service] { service->restore_from_store(); });
    if (started.is_error())
        diagnostic("cannot restore the persisted session: " + started.error());
}

void AuthService::finish_signed_out(const std::optional<PersistedAuthSession> &record, uint64_t generation) {
    // The sign-out may have ended before its revocation; revoking again changes nothing.
    if (record && record->refresh_token)
        ignore_failure(m_transport->post_json(account_endpoint(m_broker_url, "/desktop/session/revoke"),
                                              dump_compact(Json{{"refresh_token", *record->refresh_token}})),
                       "revoking is best effort: the item goes either way");
    // Deleted only while the restore's generation is current, so a login made meanwhile keeps its
    // new item; a successful delete also clears the mark.
    ignore_failure(change_item_if_current(std::nullopt, generation),
                   "a store that still keeps the item leaves the mark, and the next start tries again");
}

void AuthService::restore_from_store() {
    // Captured before the store read: a login or logout during the read raises it, and the
    // restore's writes then fail their checks.
    uint64_t generation = m_generation.load();
    auto record = load_persisted_auth_session(*m_credentials);
    // The user signed out of whatever is stored (a login since then would have replaced the item
    // and the mark with it).
    if (m_signed_out.is_set())
        return finish_signed_out(record, generation);
    if (!record)
        return;
    // A login or logout that happened while the store was read takes precedence, and so does one
    // that happens while the fields are written: every write checks under its lock.
    auto taken = m_subject_id.with_locked([&](std::optional<std::string> &subject) {
        if (subject || m_generation.load() != generation)
            return false;
        subject = record->subject_id;
        return true;
    });
    if (!taken.ok() || !*taken)
        return;
    // A field whose lock is poisoned is skipped.
    auto overtaken = [](const Result<bool> &written) { return written.ok() && !*written; };
    // An overtaken write ends the restore; the fields already written are left to the login or
    // logout that raised the generation.
    if (overtaken(write_if_current(m_username, record->username, generation)))
        return;
    if (overtaken(write_if_current(m_display_name, record->display_name, generation)))
        return;
    if (overtaken(write_if_current(m_email, record->email, generation)))
        return;
    if (overtaken(write_if_current<int64_t>(m_expires_at, record->expires_at, generation)))
        return;
    ignore_failure(write_if_current(m_refresh_token, record->refresh_token, generation), "a poisoned lock fails the next use too, which answers it");
}

}  // namespace vaxo
