/*
 * Writes the two panel tickets as compact JSON with OrderedJson, so members appear in the order
 * they are set here, not sorted.
 */
#include "agent_api/methods/tickets.h"

namespace vaxo {

std::string scope_ticket_to_json(const ScopeTicket &ticket) {
    OrderedJson value;
    value["scope_id"] = ticket.scope_id;
    value["expires_at"] = ticket.expires_at;
    return dump_compact(value);
}

std::string pairing_ticket_to_json(const PairingTicket &ticket) {
    OrderedJson value;
    value["request_id"] = ticket.request_id;
    value["challenge_id"] = ticket.challenge_id;
    value["code"] = ticket.code;
    value["expires_at"] = ticket.expires_at;
    value["deep_link"] = ticket.deep_link;
    return dump_compact(value);
}

}  // namespace vaxo
