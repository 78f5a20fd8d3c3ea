// The session held in memory: status, refresh, logout and the start-up restore.
#include <future>

#include "auth/auth_commands.h"
#include "auth/auth_status.h"
#include "auth_fixture.h"
#include "core/files.h"
#include "test_support/temp_dir.h"

using namespace vaxo;

namespace {

using Access = AuthServiceTestAccess;
// The fixture's default broker URL with the refresh path appended. Every refresh request in these
// tests is expected to go here, and revokes go to the sibling revoke path.
constexpr const char *kRefreshUrl = "https://account.test/desktop/session/refresh";

// Adds one helper that signs in through the start-up restore, not through a login. The record
// lands in the store and the service's threads are waited for before the test goes on.
class AuthServiceTest : public AuthFixture {
protected:
    // Signed in as "s1" with refresh token "r0", ending `seconds_left` from now.
    void signed_in(int64_t seconds_left, std::optional<std::string> token = "r0") {
        // The record's fields in order are subject, expiry, refresh token, username, display name
        // and email. `ARestoreSkipsAPoisonedField` shows "Ann" coming back as the display name and
        // "a@x" as the email.
        restore({"s1", kStart + seconds_left, std::move(token), "ann", "Ann", "a@x"});
    }
};

}  // namespace

// With no session, status reports every field as null, not as absent. The compact JSON keeps all
// six keys in a fixed order.
TEST_F(AuthServiceTest, StatusIsAuthenticatedOnlyBeforeTheExpiry) {
    EXPECT_EQ(auth_status_to_compact_json(service().status()),
              R"({"authenticated":false,"subject_id":null,"username":null,"display_name":null,"email":null,"expires_at":null})");
    // adopt_session installs a session directly, with no store and no network. Its expiry is one
    // second past the wall clock, so the session counts until the clock reaches it.
    service().adopt_session({"s1", std::string("ann"), std::nullopt, std::nullopt, kStart + 1});
    EXPECT_EQ(auth_status_to_compact_json(service().status()),
              R"({"authenticated":true,"subject_id":"s1","username":"ann","display_name":null,"email":null,"expires_at":1700000001})");
    // At exactly the expiry the session stops counting, so `authenticated` needs now < expires_at.
    // Status then also hides the subject instead of showing a stale one.
    m_wall = kStart + 1;
    EXPECT_EQ(service().status().authenticated, false);
    EXPECT_EQ(service().status().subject_id, std::nullopt);
}

// The threshold is inclusive. With 61 s left, refresh_if_needed returns ok and sends nothing. With
// 60 s left, it sends the held token.
TEST_F(AuthServiceTest, RefreshIsDueFromSixtySecondsBeforeTheExpiry) {
    signed_in(61);
    EXPECT_TRUE(service().refresh_if_needed().ok());
    EXPECT_TRUE(m_transport->sent().empty());

    m_wall = kStart + 1;  // now 60 s left
    m_transport->answer(200, R"({"subject_id":"s1","username":"ann","expires_in":600})");
    EXPECT_TRUE(service().refresh_if_needed().ok());
    auto sent = m_transport->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, kRefreshUrl);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r0"})");
    // The answer had no refresh token: the one sent stays, in memory and in the record.
    EXPECT_EQ(service().status().expires_at, kStart + 601);
    EXPECT_EQ(Access::token_held(service()), "r0");
    EXPECT_EQ(stored()->refresh_token, "r0");
    EXPECT_EQ(stored()->expires_at, kStart + 601);
    EXPECT_EQ(service().status().display_name, "ann");  // the display name falls back to the username

    // One second is left, so the refresh is due. The answer rotates the token to r1 and switches
    // the subject to s2.
    m_wall = kStart + 600;
    m_transport->answer(200, R"({"subject_id":"s2","refresh_token":"r1","expires_in":5})");
    EXPECT_TRUE(service().refresh_if_needed().ok());
    EXPECT_EQ(service().status().subject_id, "s2");
    EXPECT_EQ(Access::token_held(service()), "r1");
    EXPECT_EQ(stored()->refresh_token, "r1");
    // The answer gave expires_in 5, yet the expected expiry is kStart + 660, sixty seconds past
    // now. A short lifetime is not taken as it stands.
    EXPECT_EQ(stored()->expires_at, kStart + 660);
}

// The expired record has no refresh token, so the refresh has nothing to send. It still reports
// ok, and the service stays signed out.
TEST_F(AuthServiceTest, WithoutARefreshTokenNothingIsSent) {
    signed_in(-10, std::nullopt);
    EXPECT_TRUE(service().refresh_if_needed().ok());
    EXPECT_TRUE(m_transport->sent().empty());
    EXPECT_FALSE(service().status().authenticated);
}

TEST_F(AuthServiceTest, FailedRefreshesKeepTheSessionAndAreNotRetriedForSixtySeconds) {
    // Each case scripts one way a due refresh can fail, together with the exact error text
    // refresh_if_needed must return. The texts never echo the "secret-r9" token that the answer
    // carried.
    struct Case {
        std::function<void(ScriptedTransport &, MemoryCredentialStore &)> script;
        std::string text;
    } cases[] = {
        {[](auto &t, auto &) { t.fail("Couldn't connect to server"); },
         "AUTH_SERVICE_UNAVAILABLE: 会话续期服务不可用: Couldn't connect to server"},
        {[](auto &t, auto &) { t.answer(503, "{}"); }, "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (503 Service Unavailable)"},
        {[](auto &t, auto &) { t.answer(200, R"(<html>refresh_token=secret-r9</html>)"); },
         "AUTH_CALLBACK_INVALID: 会话续期响应无效: the answer is not valid JSON"},
        {[](auto &t, auto &) { t.answer(200, R"({"subject_id":"","refresh_token":"secret-r9"})"); },
         "AUTH_SESSION_EXPIRED: 会话续期缺少用户标识"},
        {[](auto &t, auto &s) {
             t.answer(200, R"({"subject_id":"s2","refresh_token":"secret-r9"})");
             s.fail_save("save system credential: Couldn't access platform secure storage: locked");
         },
         "AUTH_CREDENTIAL_STORE_UNAVAILABLE: save system credential: Couldn't access platform secure storage: locked"},
    };
    // Each case starts from a new service, transport and store. A remembered failure or a scripted
    // answer from the previous case would otherwise leak into the next one.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        // Thirty seconds left puts the session inside the 60 s window, so the first call sends.
        signed_in(30);
        c.script(*m_transport, *m_store);
        auto failed = service().refresh_if_needed();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), c.text);
        // A failed refresh leaves the old session in place, in memory and in the store. This holds
        // even in the last case, where the answer was good and only the save failed.
        AuthStatus status = service().status();
        EXPECT_TRUE(status.authenticated);
        EXPECT_EQ(status.subject_id, "s1");
        EXPECT_EQ(status.expires_at, kStart + 30);
        EXPECT_EQ(Access::token_held(service()), "r0");
        EXPECT_EQ(stored()->refresh_token, "r0");

        // The wait is measured on the monotonic clock, and the wall clock does not move. Ten
        // seconds after the failure, the call repeats the remembered error without sending again.
        m_monotonic_ms += 10'000;
        auto again = service().refresh_if_needed();
        EXPECT_EQ(again.error(), c.text);
        EXPECT_EQ(m_transport->sent().size(), 1u);
        // Sixty seconds after the failure, the refresh is tried again. The save failure is lifted
        // first so that this attempt can complete and return ok.
        m_monotonic_ms += 50'000;
        m_store->fail_save(std::nullopt);
        m_transport->answer(200, R"({"subject_id":"s1"})");
        EXPECT_TRUE(service().refresh_if_needed().ok());
        EXPECT_EQ(m_transport->sent().size(), 2u);
    }
}

TEST_F(AuthServiceTest, LogoutRevokesDeletesAndSignsOut) {
    // The answer field is either "signed out" or the exact error logout must return. The error
    // comes only when the store refuses to delete the item.
    struct Case {
        const char *name;
        std::optional<std::string> token;
        bool revoke_fails;
        std::optional<std::string> remove_failure;
        std::string answer;
    } cases[] = {
        {"with token", "r0", false, {}, "signed out"},
        {"service unreachable", "r0", true, {}, "signed out"},
        {"no token", std::nullopt, false, {}, "signed out"},
        {"store refuses", "r0", false, "delete system credential: Platform secure storage failure: denied",
         "AUTH_CREDENTIAL_STORE_UNAVAILABLE: delete system credential: Platform secure storage failure: denied"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        signed_in(3600, c.token);
        // A failed revoke still counts as sent. The logout goes on to delete the item and signs
        // out regardless.
        if (c.revoke_fails)
            m_transport->fail("Operation timed out");
        // Passing an empty optional clears any scripted removal failure, so only the "store
        // refuses" case fails the delete.
        m_store->fail_remove(c.remove_failure);
        auto out = service().logout();
        if (c.answer == "signed out") {
            ASSERT_TRUE(out.ok()) << out.error();
            EXPECT_FALSE(out->authenticated);
            EXPECT_EQ(m_store->secret(), std::nullopt);
        } else {
            EXPECT_EQ(out.error(), c.answer);
        }
        // Memory is cleared in every case.
        EXPECT_EQ(auth_status_to_compact_json(service().status()), auth_status_to_compact_json(AuthStatus{}));
        EXPECT_EQ(Access::token_held(service()), std::nullopt);
        auto sent = m_transport->sent();
        // A revoke is sent only when a refresh token was held. It goes to the revoke path with
        // that token as the body, even when the transport then fails.
        if (c.token) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].url, "https://account.test/desktop/session/revoke");
            EXPECT_EQ(sent[0].body, R"({"refresh_token":"r0"})");
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
    // Logging out again, with the item already gone, still answers signed out.
    m_store->fail_remove(std::nullopt);
    // The last case left a removal failure scripted; it is cleared first. A repeated logout on a
    // service already signed out still returns ok.
    EXPECT_TRUE(service().logout().ok());
}

TEST_F(AuthServiceTest, ASessionSignedOutOfIsNeverRestoredAndItsItemGoesOnceTheStoreAllows) {
    TempDir data;
    // Giving the mark a real file lets the test check its presence between service instances,
    // which in-memory marking would not survive.
    m_mark_path = data / "signed-out";
    // A start after the process ended: the same store and data folder, a new service.
    auto restart = [&] {
        ASSERT_TRUE(threads_ended());
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        service();
        AuthService::adopt_persisted_session(m_service);
        ASSERT_TRUE(threads_ended());
    };
    signed_in(3600, "r0");
    // A copy of the stored secret, to show that the item survives unchanged while deleting it
    // fails.
    const std::string kept = *m_store->secret();
    // A locked keyring keeps the item: the sign-out fails, and says so.
    m_store->fail_remove("delete system credential: Couldn't access platform secure storage: the item is locked");
    auto out = service().logout();
    ASSERT_TRUE(out.is_error());
    EXPECT_EQ(out.error().rfind("AUTH_CREDENTIAL_STORE_UNAVAILABLE: delete system credential: ", 0), 0u);
    EXPECT_EQ(m_store->secret(), kept);
    // The failed delete leaves a sign-out mark on disk. That mark is what keeps the stored item
    // from being restored.
    EXPECT_TRUE(is_regular_file(m_mark_path));

    // Every start leaves the session signed out; each revokes its token again and tries the item.
    restart();
    EXPECT_FALSE(service().status().authenticated);
    EXPECT_EQ(Access::token_held(service()), std::nullopt);
    // Although the item is still stored, the restart adopts nothing. It revokes r0 once more and
    // retries the delete.
    ASSERT_EQ(m_transport->sent().size(), 1u);
    EXPECT_EQ(m_transport->sent()[0].body, R"({"refresh_token":"r0"})");
    EXPECT_EQ(m_store->secret(), kept);
    EXPECT_TRUE(is_regular_file(m_mark_path));
    m_store->fail_remove(std::nullopt);
    restart();
    EXPECT_FALSE(service().status().authenticated);
    // Once the store allows the delete, the restart removes the item and then the mark, so neither
    // is left.
    EXPECT_EQ(m_store->secret(), std::nullopt);
    EXPECT_FALSE(is_regular_file(m_mark_path));

    // A new session saved over a signed-out item replaces the mark with it: the next start
    // restores the new one.
    signed_in(3600, "r1");
    // The logout fails again and recreates the mark. This sets up the case where a login saves
    // over a marked item.
    m_store->fail_remove("delete system credential: Couldn't access platform secure storage: the item is locked");
    ASSERT_TRUE(service().logout().is_error());
    ASSERT_TRUE(is_regular_file(m_mark_path));
    // A pending login is planted directly, with state "st" and an expiry 300 s ahead.
    // finish_login("h", "st") then matches it without running the browser half of the flow.
    ASSERT_TRUE(Access::pending_login(service())
                    .with_locked([&](auto &p) { p = PendingLogin{"st", "verifier-v", kStart + 300}; })
                    .ok());
    m_transport->answer(200, R"({"subject_id":"s2","expires_in":600,"refresh_token":"r2"})");
    ASSERT_TRUE(service().finish_login("h", "st").ok());
    // Saving the new session deletes the mark. Otherwise the next start would treat the fresh item
    // as signed out.
    EXPECT_FALSE(is_regular_file(m_mark_path));
    restart();
    EXPECT_EQ(service().status().subject_id, "s2");
}

// The expired record is still adopted, so its token is held. Status reports signed out, yet a
// refresh can send that token and sign in again.
TEST_F(AuthServiceTest, RestoreAdoptsTheStoredRecordEvenWhenExpired) {
    signed_in(-100);
    EXPECT_FALSE(service().status().authenticated);
    m_transport->answer(200, R"({"subject_id":"s1","expires_in":3600})");
    EXPECT_TRUE(service().refresh_if_needed().ok());
    ASSERT_EQ(m_transport->sent().size(), 1u);
    EXPECT_TRUE(service().status().authenticated);
}

TEST_F(AuthServiceTest, RestoreLeavesTheServiceSignedOutWithoutAUsableRecord) {
    // An empty secret, an object with no fields, a fractional expiry and text that is not JSON are
    // each rejected. Each leaves no session and no held token.
    for (const char *secret : {"", "{}", R"({"subject_id":"s","expires_at":1.5})", "not json"}) {
        m_service.reset();
        m_store->put(std::string(secret));
        service();
        AuthService::adopt_persisted_session(m_service);
        ASSERT_TRUE(threads_ended());
        EXPECT_FALSE(service().status().authenticated) << secret;
        EXPECT_EQ(Access::token_held(service()), std::nullopt);
    }
    m_service.reset();
    m_store->put(encode_persisted_session({"s1", kStart + 100, "r0", {}, {}, {}}));
    // The record here is valid, but reading the store fails. The restore then leaves the service
    // signed out rather than reporting an error.
    m_store->fail_load("Couldn't access platform secure storage: no bus");
    service();
    AuthService::adopt_persisted_session(m_service);
    ASSERT_TRUE(threads_ended());
    EXPECT_FALSE(service().status().authenticated);
}

TEST_F(AuthServiceTest, ASessionHeldBeforeTheRestoreEndsWins) {
    m_store->put(encode_persisted_session({"stored", kStart + 100, "r-stored", {}, {}, {}}));
    // The session adopted before the restore runs takes priority. The stored subject and token are
    // not applied over it, so no token is held afterwards.
    service().adopt_session({"newer", std::nullopt, std::nullopt, std::nullopt, kStart + 500});
    AuthService::adopt_persisted_session(m_service);
    ASSERT_TRUE(threads_ended());
    EXPECT_EQ(service().status().subject_id, "newer");
    EXPECT_EQ(Access::token_held(service()), std::nullopt);
}

TEST_F(AuthServiceTest, PoisonedLocks) {
    signed_in(3600);
    // Only the username lock is poisoned. Status skips that field and still reports the others and
    // the authenticated state.
    Access::username(service()).poison();
    AuthStatus status = service().status();
    EXPECT_TRUE(status.authenticated);
    EXPECT_EQ(status.username, std::nullopt);
    EXPECT_EQ(status.email, "a@x");

    // A poisoned expiry makes the refresh due.
    Access::expires_at(service()).poison();
    EXPECT_FALSE(service().status().authenticated);
    m_transport->answer(503, "");
    EXPECT_EQ(service().refresh_if_needed().error(), "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (503 Service Unavailable)");

    // Logout clears the fields before the poisoned one and stops there.
    Access::email(service()).poison();
    EXPECT_EQ(service().logout().error(), "auth state lock poisoned");
    // The subject was cleared before the poisoned email stopped the logout, but the refresh token,
    // cleared later, is still r0.
    EXPECT_EQ(Access::subject(service()).with_locked([](auto &v) { return v; }).value(), std::nullopt);
    EXPECT_EQ(Access::token_held(service()), "r0");

    Access::refresh_token(service()).poison();
    // A refresh that cannot read its token lock fails with the lock error instead of sending.
    EXPECT_EQ(service().refresh_if_needed().error(), "auth state lock poisoned");
    // A poisoned subject lock alone is enough for status to report signed out.
    Access::subject(service()).poison();
    EXPECT_FALSE(service().status().authenticated);
}

TEST_F(AuthServiceTest, ARestoreSkipsAPoisonedField) {
    service();
    // The username lock is poisoned before the restore runs. The restore skips that field and
    // still sets the subject, display name, email and token.
    Access::username(service()).poison();
    restore({"s1", kStart + 100, "r0", "ann", "Ann", "a@x"});
    AuthStatus status = service().status();
    EXPECT_TRUE(status.authenticated);
    EXPECT_EQ(status.display_name, "Ann");
    EXPECT_EQ(Access::token_held(service()), "r0");
}

// The command answers from memory at once: a due refresh runs behind it, one at a time, and a
// later read sees its outcome.
TEST_F(AuthServiceTest, TheStatusCommandNeverWaitsForARefresh) {
    // Thirty seconds left makes the refresh due as soon as status is read.
    signed_in(30);
    // The next request stalls until release(), so the refresh stays in flight while status is
    // read.
    m_transport->hold_next();
    m_transport->answer(200, R"({"subject_id":"s1","refresh_token":"r1","expires_in":3600})");
    auto answered = std::async(std::launch::async, [&] { return auth_status_blocking(service()); });
    ASSERT_TRUE(m_transport->wait_until_held()) << "the due refresh was sent";
    // The stalled request is let go before a failing assert returns, so the blocked call does not
    // outlive the check.
    bool at_once = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!at_once)
        m_transport->release();
    ASSERT_TRUE(at_once) << "the status waited for the stalled refresh";
    AuthStatus first = answered.get();
    EXPECT_TRUE(first.authenticated);
    // The first answer still carries the old expiry, because the refresh has not completed.
    EXPECT_EQ(first.expires_at, kStart + 30);
    // A second read while the refresh stalls sends no second request.
    EXPECT_EQ(auth_status_blocking(service()).expires_at, kStart + 30);
    EXPECT_EQ(m_transport->sent().size(), 1u);
    m_transport->release();
    // Waiting for the background refresh makes its outcome visible. The wall clock never moved, so
    // the new expiry is kStart + 3600.
    service().join_background_threads();
    EXPECT_EQ(auth_status_blocking(service()).expires_at, kStart + 3600);
    EXPECT_EQ(Access::token_held(service()), "r1");
    EXPECT_EQ(m_transport->sent().size(), 1u);
}

TEST_F(AuthServiceTest, ARefreshOvertakenByALogoutIsDropped) {
    signed_in(30);
    m_transport->hold_next();
    m_transport->answer(200, R"({"subject_id":"s1","refresh_token":"r-late","expires_in":3600})");
    // The refresh runs on its own thread so that the logout can run while its request is stalled.
    auto refreshed = std::async(std::launch::async, [&] { return service().refresh_if_needed(); });
    ASSERT_TRUE(m_transport->wait_until_held());
    auto out = service().logout();
    m_transport->release();
    ASSERT_TRUE(out.ok());
    // The overtaken refresh reports ok, yet its rotated token and session are discarded. saves()
    // stays 0 because signed_in only put the record.
    EXPECT_TRUE(refreshed.get().ok());
    EXPECT_FALSE(service().status().authenticated);
    EXPECT_EQ(Access::token_held(service()), std::nullopt);
    EXPECT_EQ(m_store->secret(), std::nullopt);
    EXPECT_EQ(m_store->saves(), 0);
}

// A refresh whose answer arrives after a logout or a newer login leaves no trace: not its
// session, not its failure, and the token the service rotated for it is revoked.
TEST_F(AuthServiceTest, AnOvertakenRefreshLeavesNoTrace) {
    const std::string kRotated = R"({"subject_id":"s1","refresh_token":"r-late","expires_in":3600})";
    const std::string kLogin = R"({"subject_id":"s9","refresh_token":"r9","expires_in":600})";
    struct Case {
        const char *name;
        // `by_login` chooses what overtakes the refresh. `refused` chooses whether the refresh's
        // own answer fails or rotates the token.
        bool by_login;  // else by a logout
        bool refused;   // the refresh fails, else the service rotates the token
    } cases[] = {
        {"logout, refresh refused", false, true},
        {"newer login, token rotated", true, false},
        {"newer login, refresh refused", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        signed_in(30);
        m_transport->hold_next();
        if (c.refused)
            m_transport->answer(503, "{}");
        else
            m_transport->answer(200, kRotated);
        // The refresh's request stalls, and the login's answer is scripted after it while it
        // waits.
        auto refreshed = std::async(std::launch::async, [&] { return service().refresh_if_needed(); });
        ASSERT_TRUE(m_transport->wait_until_held());
        if (c.by_login) {
            m_transport->answer(200, kLogin);
            ASSERT_TRUE(Access::pending_login(service())
                            .with_locked([&](auto &p) { p = PendingLogin{"st", "verifier-v", kStart + 300}; })
                            .ok());
            ASSERT_TRUE(service().finish_login("h9", "st").ok());
        } else {
            ASSERT_TRUE(service().logout().ok());
        }
        m_transport->release();
        Status outcome = refreshed.get();
        EXPECT_EQ(outcome.ok(), !c.refused);

        // The refused case still returns its error to the caller. It does not leave a failure
        // remembered against the newer state, which would otherwise block retries for 60 s.
        EXPECT_EQ(Access::refresh_failure(service()), std::nullopt) << "the failure belongs to a session that is gone";
        EXPECT_EQ(service().status().subject_id, c.by_login ? std::optional<std::string>("s9") : std::nullopt);
        EXPECT_EQ(Access::token_held(service()), c.by_login ? std::optional<std::string>("r9") : std::nullopt);
        if (c.by_login) {
            ASSERT_TRUE(stored());
            EXPECT_EQ(stored()->subject_id, "s9");
            EXPECT_EQ(stored()->refresh_token, "r9");
        } else {
            EXPECT_EQ(m_store->secret(), std::nullopt);
        }
        auto sent = m_transport->sent();
        ASSERT_FALSE(sent.empty());
        // A refused refresh produced no new token, so there is no "r-late" to revoke. A rotated
        // token "r-late" is revoked because no session holds it.
        if (c.refused) {
            EXPECT_NE(sent.back().body, R"({"refresh_token":"r-late"})");
        } else {
            EXPECT_EQ(sent.back().url, "https://account.test/desktop/session/revoke");
            EXPECT_EQ(sent.back().body, R"({"refresh_token":"r-late"})");
        }
    }
}

// A save that is being written when a logout comes is finished before the logout deletes the
// item: the session that was signed out is never written back.
TEST_F(AuthServiceTest, ALogoutDeletesAfterASaveInFlight) {
    struct Case {
        const char *name;
        // `unused_token` is the token from the save in flight, which the logout must revoke
        // because its session never survives.
        bool login;  // the save belongs to a login, else to a refresh
        const char *unused_token;
    } cases[] = {
        {"refresh", false, "r1"},
        {"login", true, "r9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        signed_in(30);
        // The next save blocks inside the store until the gate is released, so a logout can start
        // while it is being written.
        m_store->save_gate.arm();
        std::future<Status> saving;
        if (c.login) {
            m_transport->answer(200, R"({"subject_id":"s9","refresh_token":"r9"})");
            ASSERT_TRUE(Access::pending_login(service())
                            .with_locked([&](auto &p) { p = PendingLogin{"st", "verifier-v", kStart + 300}; })
                            .ok());
            saving = std::async(std::launch::async, [&] { return service().finish_login("h9", "st"); });
        } else {
            m_transport->answer(200, R"({"subject_id":"s1","refresh_token":"r1"})");
            saving = std::async(std::launch::async, [&] { return service().refresh_if_needed(); });
        }
        ASSERT_TRUE(m_store->save_gate.wait_until_held());
        auto logout = std::async(std::launch::async, [&] { return service().logout(); });
        // Two requests means the exchange that led to the save, plus the logout's revoke of r0.
        // The logout is now at its delete, so the save is released.
        ASSERT_TRUE(m_transport->wait_until_sent(2));  // the logout's revoke: next it deletes
        m_store->save_gate.release();
        Status saved = saving.get();
        auto out = logout.get();
        ASSERT_TRUE(out.ok()) << out.error();
        // A refresh whose save completed reports ok. A login overtaken by the logout reports
        // failure to its caller.
        EXPECT_EQ(saved.ok(), !c.login) << "a login overtaken by a logout did not complete";

        EXPECT_EQ(m_store->secret(), std::nullopt);
        EXPECT_FALSE(service().status().authenticated);
        EXPECT_EQ(Access::token_held(service()), std::nullopt);
        std::vector<std::string> revoked;
        for (const auto &request : m_transport->sent())
            if (request.url == "https://account.test/desktop/session/revoke")
                revoked.push_back(request.body);
        // Both tokens are revoked, in this order: first the one the logout held, then the one from
        // the save that was undone.
        EXPECT_EQ(revoked, (std::vector<std::string>{R"({"refresh_token":"r0"})",
                                                     std::string(R"({"refresh_token":")") + c.unused_token + R"("})"}));
    }
}

// The start-up restore reads the store while a logout or a login completes: the stored session
// does not come back over either.
TEST_F(AuthServiceTest, ARestoreOvertakenIsDropped) {
    for (bool by_login : {false, true}) {
        SCOPED_TRACE(by_login ? "newer login" : "logout");
        m_service.reset();
        m_transport = std::make_shared<ScriptedTransport>();
        m_store = std::make_shared<MemoryCredentialStore>();
        m_store->put(encode_persisted_session({"stored", kStart + 3600, "r-stored", "ann", {}, {}}));
        // The restore thread blocks inside the store's load, so the logout or login finishes
        // first.
        m_store->load_gate.arm();
        service();
        AuthService::adopt_persisted_session(m_service);
        ASSERT_TRUE(m_store->load_gate.wait_until_held());
        if (by_login) {
            m_transport->answer(200, R"({"subject_id":"s9","refresh_token":"r9"})");
            ASSERT_TRUE(Access::pending_login(service())
                            .with_locked([&](auto &p) { p = PendingLogin{"st", "verifier-v", kStart + 300}; })
                            .ok());
            ASSERT_TRUE(service().finish_login("h9", "st").ok());
        } else {
            ASSERT_TRUE(service().logout().ok());
        }
        m_store->load_gate.release();
        ASSERT_TRUE(threads_ended());

        // What is held, whether or not the status would show it.
        EXPECT_EQ(Access::subject(service()).with_locked([](auto &v) { return v; }).value(),
                  by_login ? std::optional<std::string>("s9") : std::nullopt);
        // The stored username "ann" is never applied, even after a login. The login's answer had
        // no username.
        EXPECT_EQ(Access::username(service()).with_locked([](auto &v) { return v; }).value(), std::nullopt);
        EXPECT_EQ(Access::token_held(service()), by_login ? std::optional<std::string>("r9") : std::nullopt);
        EXPECT_EQ(stored() ? std::optional<std::string>(stored()->subject_id) : std::nullopt,
                  by_login ? std::optional<std::string>("s9") : std::nullopt);
    }
}

// A login that completes while a logout waits for the account service is newer: it stays.
TEST_F(AuthServiceTest, ALoginDuringALogoutStays) {
    signed_in(3600);
    // The logout's revoke stalls, and a login completes while it waits.
    m_transport->hold_next();
    auto logout = std::async(std::launch::async, [&] { return service().logout(); });
    ASSERT_TRUE(m_transport->wait_until_held());
    m_transport->answer(200, R"({"subject_id":"s9","refresh_token":"r9","expires_in":600})");
    ASSERT_TRUE(Access::pending_login(service())
                    .with_locked([&](auto &p) { p = PendingLogin{"st", "verifier-v", kStart + 300}; })
                    .ok());
    ASSERT_TRUE(service().finish_login("h9", "st").ok());
    m_transport->release();
    auto out = logout.get();
    ASSERT_TRUE(out.ok()) << out.error();
    // The logout returns the status of the newer session instead of clearing it: s9 stays in
    // memory and in the store.
    EXPECT_EQ(out->subject_id, "s9");
    EXPECT_EQ(service().status().subject_id, "s9");
    EXPECT_EQ(Access::token_held(service()), "r9");
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->subject_id, "s9");
}
