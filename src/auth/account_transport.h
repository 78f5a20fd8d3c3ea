#pragma once
// Requests to the account service: one POST of a compact JSON object per call, answered with the
// status and body, or a transport failure's description.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vaxo {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

class AccountTransport {
public:
    virtual ~AccountTransport() = default;
    virtual Result<HttpAnswer> post_json(const std::string &url, const std::string &body) = 0;
};

// A new libcurl client per request: the system's trusted certificates, 30 s for the whole
// request, no redirects, an answer body of at most 1 MiB.
std::shared_ptr<AccountTransport> https_account_transport();

// Accepts https addresses, and plain http only to a loopback host; the refusal names the rule.
Status check_account_service_url(std::string_view url);

// The base address with every trailing "/" removed, then the path.
std::string account_endpoint(std::string_view base_url, std::string_view path);

// "401 Unauthorized"; a number without a standard phrase is followed by "<unknown status code>".
std::string status_with_reason(long status);

}  // namespace vaxo
