#include "auth/auth_service.h"

#include <cstdlib>

#include "core/time.h"

namespace vaxo {

namespace {
constexpr const char *kDefaultBrokerUrl = "https://account.redovovaziviz.com";

template <typename T>
std::optional<T> read_field(Guarded<std::optional<T>> &field) {
    auto value = field.with_locked([](std::optional<T> &v) { return v; });
    return value.ok() ? *value : std::nullopt;
}

template <typename T>
void write_field(Guarded<std::optional<T>> &field, std::optional<T> value) {
    (void)field.with_locked([&](std::optional<T> &v) { v = std::move(value); });
}
}  // namespace

AuthService::AuthService(std::string broker_url) : m_broker_url(std::move(broker_url)) {}

std::shared_ptr<AuthService> AuthService::create() {
    const char *configured = std::getenv("VAXO_AUTH_BROKER_URL");
    return std::shared_ptr<AuthService>(new AuthService(configured ? configured : kDefaultBrokerUrl));
}

void AuthService::adopt_persisted_session(const std::shared_ptr<AuthService> &) {
    // No session store is kept yet: nothing to restore.
}

AuthStatus AuthService::status() const {
    AuthStatus status;
    auto subject = read_field(m_subject_id);
    auto expires = read_field(m_expires_at);
    if (!subject || !expires || now() >= *expires)
        return status;
    status.authenticated = true;
    status.subject_id = subject;
    status.username = read_field(m_username);
    status.display_name = read_field(m_display_name);
    status.email = read_field(m_email);
    status.expires_at = expires;
    return status;
}

Status AuthService::refresh_if_needed() { return {}; }

Result<AuthStatus> AuthService::logout() {
    write_field<std::string>(m_subject_id, std::nullopt);
    write_field<std::string>(m_username, std::nullopt);
    write_field<std::string>(m_display_name, std::nullopt);
    write_field<std::string>(m_email, std::nullopt);
    write_field<int64_t>(m_expires_at, std::nullopt);
    return AuthStatus{};
}

void AuthService::adopt_session(const AccountSession &session) {
    write_field<std::string>(m_subject_id, session.subject_id);
    write_field(m_username, session.username);
    write_field(m_display_name, session.display_name);
    write_field(m_email, session.email);
    write_field<int64_t>(m_expires_at, session.expires_at);
}

}  // namespace vaxo
