#pragma once
// The store's life at its owner's start: the file made its user's alone,
// the damage mark and the integrity check looked at, the owner's own steps run on the first
// connection, a damaged store kept aside once for a fresh one, and the one access every owner of
// the file's tables then shares.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/sqlite.h"
#include "store/store_access.h"
#include "store/store_connections.h"
#include "store/store_integrity.h"

namespace vaxo {

// How an owner opens its store file.
struct StoreOpening {
    // What its failures begin with: opening the connection, a check that cannot run.
    std::string open_failure = "open database: ";
    std::string check_failure = "initialize database: ";
    // What a store left half-changed answers.
    std::string poisoned_text = "database writer poisoned";
    // Whether a damaged store may be kept aside for a fresh one: only by an owner alone with the
    // file, so that no other live process loses it under its feet.
    bool may_keep_aside = false;
    // The owner's steps on the first connection (schema, migrations, recovery), answering a
    // complete failure text; a failure that met damage is damage.
    std::function<Status(Database &)> prepare;
};

// A damaged store kept aside when the start opened a fresh one.
struct KeptAside {
    std::string cause;    // what was found wrong
    std::string kept_as;  // the damaged file's new name
};

struct OpenedStore {
    std::shared_ptr<StoreAccess> access;
    std::optional<KeptAside> kept_aside;
    // A store too large to check before the start goes on is checked beside it, for as long as
    // this lives.
    std::unique_ptr<BackgroundStoreCheck> later_check;
};

// Opens the store at `path` (its folder must exist); the failure is one complete text.
Result<OpenedStore> open_store(const std::string &path, const StoreOpening &opening);

}  // namespace vaxo
