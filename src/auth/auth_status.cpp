/*
 * Builds an ordered JSON object from an AuthStatus, one key per member in the order they are set,
 * and offers the same object as compact text.
 */
#include "auth/auth_status.h"

namespace vaxo {

namespace {
template <typename T>
OrderedJson or_null(const std::optional<T> &value) {
    // An empty optional becomes JSON null rather than a dropped key, so all six keys are always
    // present.
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}
}  // namespace

OrderedJson auth_status_to_json(const AuthStatus &status) {
    OrderedJson out;
    out["authenticated"] = status.authenticated;
    out["subject_id"] = or_null(status.subject_id);
    out["username"] = or_null(status.username);
    out["display_name"] = or_null(status.display_name);
    out["email"] = or_null(status.email);
    out["expires_at"] = or_null(status.expires_at);
    return out;
}

std::string auth_status_to_compact_json(const AuthStatus &status) { return dump_compact(auth_status_to_json(status)); }

}  // namespace vaxo
