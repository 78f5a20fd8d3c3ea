#pragma once
// The records that the agent panel's commands answer to the page.
#include <cstdint>
#include <string>

#include "core/json.h"

namespace vaxo {

struct ScopeTicket {
    std::string scope_id;
    int64_t expires_at = 0;
};
// {"scope_id":…,"expires_at":…} in that order.
std::string scope_ticket_to_json(const ScopeTicket &ticket);

struct PairingTicket {
    std::string request_id;
    std::string challenge_id;
    std::string code;  // six digits
    int64_t expires_at = 0;
    std::string deep_link;
};
std::string pairing_ticket_to_json(const PairingTicket &ticket);

}  // namespace vaxo
