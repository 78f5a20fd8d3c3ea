#pragma once
// Bodies of the account commands that are not operations of AuthService.
#include "auth/auth_service.h"
#include "core/child_reaper.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

// The body of the auth_status command: the session as held in memory.
AuthStatus auth_status_blocking(AuthService &service);

// Starts a browser login and opens its page in the default browser.
Result<Json> auth_login_start_blocking(AuthService &service);
Result<OrderedJson> auth_register_start_blocking();
Json auth_config(const AuthService &service);

// Opens an address in the user's default browser through xdg-open (argv, never a shell). A
// launcher still running after a few seconds counts as started and is reaped in the background.
Status open_external_url(const std::string &url);
// The same with the wait and the reaper given (tests give their own).
Status open_external_url(const std::string &url, int launcher_wait_ms, ChildReaper &reaper);

// The reaper of the browser launchers, on threads "vaxo-open-url"; stopped when the process exits.
ChildReaper &browser_launcher_reaper();

}  // namespace vaxo
