#pragma once
// The account-session service: who is signed in, kept in memory behind one lock per field.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth_status.h"
#include "core/guarded.h"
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

class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    // Base address from VAXO_AUTH_BROKER_URL, else the built-in endpoint; nobody signed in.
    static std::shared_ptr<AuthService> create();

    // Starts restoring a saved session in the background and returns at once.
    static void adopt_persisted_session(const std::shared_ptr<AuthService> &service);

    // From memory only; a field behind a poisoned lock reads as absent.
    AuthStatus status() const;
    Status refresh_if_needed();
    Result<AuthStatus> logout();

    // Makes the given account the signed-in one.
    void adopt_session(const AccountSession &session);

    const std::string &broker_url() const { return m_broker_url; }

private:
    explicit AuthService(std::string broker_url);

    std::string m_broker_url;
    mutable Guarded<std::optional<std::string>> m_subject_id{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_username{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_display_name{"auth state lock poisoned"};
    mutable Guarded<std::optional<std::string>> m_email{"auth state lock poisoned"};
    mutable Guarded<std::optional<int64_t>> m_expires_at{"auth state lock poisoned"};
};

}  // namespace vaxo
