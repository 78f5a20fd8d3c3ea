#pragma once
// The one stored item that keeps the account session between runs, and the record in it.
// On Linux the item lives in the Secret Service; tests give an in-memory store instead.
#include <memory>
#include <optional>
#include <string>

#include "auth/persisted_session.h"
#include "core/result.h"

namespace vaxo {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Replaces the item's secret, creating the item when there is none. Failures begin
    // "create system credential entry: " (the store cannot be reached) or
    // "save system credential: " (the write was refused), then the store's description.
    virtual Status save(const std::string &secret) = 0;
    // The item's secret; none when there is no item; a failure text otherwise.
    virtual Result<std::optional<std::string>> load() = 0;
    // Deletes the item; a missing item is no failure. Failures begin
    // "create system credential entry: " or "delete system credential: ".
    virtual Status remove() = 0;
};

// The Secret Service of the session bus, through libsecret.
std::shared_ptr<CredentialStore> secret_service_credential_store();

Status save_persisted_auth_session(CredentialStore &store, const PersistedAuthSession &session);
// Every failure (unreachable store, no item, text that is not UTF-8 or not a record) gives none.
std::optional<PersistedAuthSession> load_persisted_auth_session(CredentialStore &store);
Status delete_persisted_auth_session(CredentialStore &store);

}  // namespace vaxo
