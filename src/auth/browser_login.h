#pragma once
// The pieces of a browser login with PKCE and a loopback callback that need no service state.
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

// prefix + "-" + unpadded base64url of 32 bytes from the secure random source.
Result<std::string> random_url_token(std::string_view prefix);

// Unpadded base64url of the SHA-256 of the verifier text (43 characters).
std::string pkce_code_challenge(std::string_view verifier);

// "http://127.0.0.1:" + port + "/callback".
std::string loopback_redirect_address(int port);

// The account service's login page for this login; every query value percent-encoded with
// only ASCII letters and digits left as they are.
std::string login_address(std::string_view broker_url, std::string_view state, std::string_view redirect,
                          std::string_view challenge);

// The parameters of the callback request as far as one read delivered it: the query of the
// request line's target, split at "&" and "=", percent-decoded ("+" stays a plus sign); a later
// name replaces an earlier one.
std::map<std::string, std::string> callback_parameters(std::string_view request_bytes);

enum class CallbackPage { Completed, Invalid, NotCompleted };

// The fixed HTTP/1.1 answer shown in the browser, head and body.
std::string callback_response(CallbackPage page);

}  // namespace vaxo
