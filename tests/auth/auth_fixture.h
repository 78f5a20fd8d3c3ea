#pragma once
// An account service on an in-memory credential store, a scripted account service and clocks
// the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "auth/auth_service.h"
#include "core/guarded.h"
#include "scripted_transport.h"
#include "test_support/memory_credential_store.h"

namespace vaxo {

// The service's field locks, for poisoning them.
struct AuthServiceTestAccess {
    static Guarded<std::optional<std::string>> &subject(AuthService &s) { return s.m_subject_id; }
    static Guarded<std::optional<std::string>> &username(AuthService &s) { return s.m_username; }
    static Guarded<std::optional<std::string>> &email(AuthService &s) { return s.m_email; }
    static Guarded<std::optional<int64_t>> &expires_at(AuthService &s) { return s.m_expires_at; }
    static Guarded<std::optional<std::string>> &refresh_token(AuthService &s) { return s.m_refresh_token; }
    static Guarded<std::optional<PendingLogin>> &pending_login(AuthService &s) { return s.m_pending_login; }
    static std::optional<RefreshFailure> refresh_failure(AuthService &s) {
        return s.m_refresh_failure.with_locked([](auto &v) { return v; }).value_or(std::nullopt);
    }
    static std::optional<std::string> token_held(AuthService &s) {
        return s.m_refresh_token.with_locked([](auto &v) { return v; }).value_or(std::nullopt);
    }
};

class AuthFixture : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1'700'000'000;
    // Longer than a silent callback connection is kept.
    static constexpr std::chrono::seconds kThreadLimit{40};

    // Nothing the test started may outlive it: held calls are let go, pending logins expire, and
    // every thread of the service is waited for. One that still runs then would touch a fixture
    // that is gone, so the run stops there.
    void TearDown() override {
        if (!m_service)
            return;
        m_transport->release();
        m_store->save_gate.release();
        m_store->load_gate.release();
        m_wall += 86'400;
        if (!m_service->join_background_threads_within(kThreadLimit)) {
            ADD_FAILURE() << "a thread of the account service did not end";
            std::abort();
        }
    }

    // Waits for the service's threads started so far; false when one still runs after the limit.
    [[nodiscard]] bool threads_ended() {
        return !m_service || m_service->join_background_threads_within(kThreadLimit);
    }

    AuthService &service(std::string broker = "https://account.test/") {
        if (!m_service) {
            AuthServiceOptions options;
            options.broker_url = std::move(broker);
            options.credentials = m_store;
            options.transport = m_transport;
            options.wall_clock = [this] { return m_wall.load(); };
            options.monotonic_clock_ms = [this] { return m_monotonic_ms.load(); };
            options.callback_read_timeout_ms = m_read_timeout_ms;
            options.signed_out_mark_path = m_mark_path;
            m_service = AuthService::create(std::move(options));
        }
        return *m_service;
    }

    // Puts a record in the store and runs the start-up restore to its end.
    void restore(const PersistedAuthSession &record) {
        m_store->put(encode_persisted_session(record));
        service();
        AuthService::adopt_persisted_session(m_service);
        ASSERT_TRUE(threads_ended());
    }

    std::optional<PersistedAuthSession> stored() {
        auto secret = m_store->secret();
        return secret ? decode_persisted_session(*secret) : std::nullopt;
    }

    std::shared_ptr<MemoryCredentialStore> m_store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<ScriptedTransport> m_transport = std::make_shared<ScriptedTransport>();
    std::atomic<int64_t> m_wall{kStart};
    std::atomic<int64_t> m_monotonic_ms{5'000'000};
    int m_read_timeout_ms = 30'000;
    std::string m_mark_path;  // the sign-out mark's file (in memory when empty)
    std::shared_ptr<AuthService> m_service;
};

}  // namespace vaxo
