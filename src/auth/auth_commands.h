#pragma once
// Bodies of the account commands that are not operations of AuthService.
#include "auth/auth_service.h"
#include "core/json.h"
#include "core/result.h"

namespace vaxo {

Result<OrderedJson> auth_login_start_blocking(AuthService &service);
Result<OrderedJson> auth_register_start_blocking();
Json auth_config(const AuthService &service);

// Opens an address in the user's default browser through xdg-open (argv, never a shell).
Status open_external_url(const std::string &url);

}  // namespace vaxo
