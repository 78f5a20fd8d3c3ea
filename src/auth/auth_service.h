#pragma once
// The account-session service: who is signed in, kept in memory behind one lock per field and in
// the platform's secure storage; refreshed, revoked and created through the account service.
// No operation holds two field locks at once, and none is held across a request to the account
// service or a call to the secure storage; only the lock that puts saves and deletes of the
// stored item in a row is held across the storage call, and no field lock is taken under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/account_transport.h"
#include "auth/auth_status.h"
#include "auth/browser_login.h"
#include "core/background_threads.h"
#include "auth/credential_store.h"
#include "auth/session_answer.h"
#include "auth/signed_out_mark.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

// What an adopted session holds of the account.
struct AccountSession {
    std::string subject_id;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> email;
    int64_t expires_at = 0;
};

// The one browser login that is waiting for its callback.
struct PendingLogin {
    std::string state;
    std::string code_verifier;
    int64_t expires_at = 0;
};

// The last failed refresh: when (monotonic milliseconds) and its text.
struct RefreshFailure {
    int64_t at_ms = 0;
    std::string text;
};

// What the service is built from; every empty member takes the platform's own.
struct AuthServiceOptions {
    std::string broker_url;
    std::shared_ptr<CredentialStore> credentials;  // the Secret Service
    std::shared_ptr<AccountTransport> transport;   // HTTPS through libcurl
    std::function<int64_t()> wall_clock;           // whole Unix seconds (now)
    std::function<int64_t()> monotonic_clock_ms;   // monotonic_ms
    int callback_read_timeout_ms = 30'000;         // a callback connection that sends nothing
    std::string signed_out_mark_path;               // where a sign-out is kept (in memory when empty)
};

class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    // Base address from VAXO_AUTH_BROKER_URL (when set and valid UTF-8), else the built-in
    // endpoint; the session kept in `credentials` (the Secret Service when empty); nobody signed in.
    // A sign-out whose stored item outlives it is kept at `signed_out_mark_path` (see
    // signed_out_mark.h).
    static std::shared_ptr<AuthService> create(std::shared_ptr<CredentialStore> credentials = nullptr,
                                               std::string signed_out_mark_path = {});
    static std::shared_ptr<AuthService> create(AuthServiceOptions options);

    // Starts the thread "vaxo-auth-restore", which adopts the stored session unless a session is
    // held by then, or the user signed out of it (its token is then revoked and the item deleted
    // once the store allows), and returns at once.
    static void adopt_persisted_session(const std::shared_ptr<AuthService> &service);

    // From memory only; a field behind a poisoned lock reads as absent.
    AuthStatus status() const;
    // Renews the session with the account service when it ends within 60 s and a refresh token
    // is held; a failure is answered again without a request for 60 s.
    Status refresh_if_needed();
    // Starts refresh_if_needed on the thread "vaxo-auth-refresh" when a refresh is due and none is
    // already running, and returns at once: a status read never waits on the account service.
    void refresh_in_background();
    // Marks the stored session signed out (durably), revokes the refresh token (outcome
    // ignored), deletes the stored item and forgets the session. A store that keeps the item
    // (locked) fails the logout, and the mark keeps every later start from restoring it.
    Result<AuthStatus> logout();

    // Binds the loopback callback listener, records the pending login and starts the thread
    // "vaxo-auth-callback"; answers the start description (expires_at, mode, redirect_uri,
    // started, url).
    Result<Json> start_login();
    // The callback thread's body: serves the connections on `listener` (owned from here on) side
    // by side, each within its own time limit, until the login with `login_state` has ended or a
    // short while after it expires at `login_expires_at` (a late browser still learns it expired).
    static void accept_login_callback(std::shared_ptr<AuthService> service, int listener, int64_t login_expires_at,
                                      std::string login_state);
    // Matches the callback with the pending login, exchanges the handoff and adopts the session.
    Status finish_login(const std::string &handoff, const std::string &state);

    // Makes the given account the signed-in one, in memory only.
    void adopt_session(const AccountSession &session);

    const std::string &broker_url() const { return m_broker_url; }

    // Waits until the restore and every callback listener started so far have ended.
    void join_background_threads() { m_threads.join_all(); }
    // The same, at most `limit`: false when one of them still runs.
    bool join_background_threads_within(std::chrono::milliseconds limit) { return m_threads.join_all_within(limit); }

private:
    explicit AuthService(AuthServiceOptions options);

    // The page for one callback request: not completed without a handoff, invalid once the
    // login expired, else the outcome of finish_login.
    CallbackPage answer_callback(const std::string &request, bool expired);
    // Whether the login waiting for its callback is the one with `state`.
    bool login_pending(const std::string &state) const;

    enum class Adoption { Refresh, Exchange };
    // Whether an answer became the session, or was dropped because a logout or a newer login
    // came first.
    enum class Adopted { Yes, Overtaken };
    // The session in an answer of the account service, or the variant's failure text.
    static Result<SessionAnswer> session_from(const Result<HttpAnswer> &answer, Adoption kind);
    // Writes the record, then the fields. A refresh names the session generation it began under
    // and is dropped once that changed; an exchange starts a new generation. Every write checks
    // the generation under the lock it writes under.
    Result<Adopted> adopt_answer(const SessionAnswer &answer, Adoption kind, const std::string &sent_token,
                                 uint64_t generation);
    Status refresh_now(const std::string &token, uint64_t generation);
    // Tells the account service that a refresh token it issued will never be used (outcome ignored).
    void revoke_unused(const std::optional<std::string> &received, const std::string &sent);
    // Replaces the field only while `generation` is current: false when it was not.
    template <typename T>
    Result<bool> write_if_current(Guarded<std::optional<T>> &field, std::optional<T> value, uint64_t generation);
    // Saves or deletes the stored item only while `generation` is current: false when it was not.
    // Once the item is saved anew or deleted, no sign-out mark stands for it any more.
    Result<bool> change_item_if_current(const std::optional<PersistedAuthSession> &record, uint64_t generation);
    // At a start that finds the stored item signed out of: its token revoked, the item deleted.
    void finish_signed_out(const std::optional<PersistedAuthSession> &record, uint64_t generation);
    // Sets or clears the sign-out mark while `generation` is current.
    Status change_mark_if_current(bool signed_out, uint64_t generation);
    void restore_from_store();
    int64_t wall_now() const { return m_wall_clock(); }

    std::string m_broker_url;
    std::shared_ptr<CredentialStore> m_credentials;
    std::shared_ptr<AccountTransport> m_transport;
    std::function<int64_t()> m_wall_clock;
    std::function<int64_t()> m_monotonic_ms;
    int m_callback_read_timeout_ms;

    mutable Guarded<std::optional<std::string>> m_subject_id{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_username{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_display_name{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_email{"auth state lock poisoned"};
    mutable Guarded<std::optional<int64_t>> m_expires_at{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_refresh_token{"auth state lock poisoned"};
    mutable Guarded<std::optional<PendingLogin>> m_pending_login{"auth state lock poisoned"};
    mutable Guarded<std::optional<RefreshFailure>> m_refresh_failure{"auth state lock poisoned"};

    // Whether the background refresh runs: one at a time, however often the status is read.
    std::atomic<bool> m_background_refresh{false};
    // Raised by every logout and every login exchange; a refresh or restore that began under an
    // older value is dropped.
    std::atomic<uint64_t> m_generation{0};
    // Saves and deletes of the stored item, one at a time, so that a write checked against the
    // generation is the last one made under that generation.
    Guarded<std::shared_ptr<CredentialStore>> m_item_writes;
    // Set by a logout, cleared once the item is saved anew or deleted, each only while the
    // generation it belongs to is current (checked under m_mark_lock), so a save or delete that a
    // logout overtook never clears the logout's mark, nor a late mark stands over a newer login.
    SignedOutMark m_signed_out;
    std::mutex m_mark_lock;

    BackgroundThreads m_threads;

    friend struct AuthServiceTestAccess;
};

}  // namespace vaxo
