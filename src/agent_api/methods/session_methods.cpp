/*
 * Handles the handshake and the session lifecycle that come before any scoped work. system_hello
 * negotiates the protocol and checks that the client is the sibling product, session_open pairs
 * through a challenge and answers a new session, session_resume renews one with its resume token,
 * and session_close ends it. require_session is the gate other requests pass, checking the
 * protocol version and that the named session is live. All of them read params through member and
 * string_member, which give null for a non-object or a wrongly typed value; the refusals made here
 * are not retryable, except an unavailable resume token state.
 */
#include "agent_api/methods/session_methods.h"

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/pairing.h"

namespace vaxo {

namespace {

AgentMethodError protocol_error(const char *key) { return AgentMethodError::make("protocol_incompatible", key, false); }
AgentMethodError peer_untrusted(const char *key) { return AgentMethodError::make("peer_untrusted", key, false); }
AgentMethodError session_error(const char *key) { return AgentMethodError::make("session_expired", key, false); }

// The member `key` of `value` when `value` is an object that has it.
const Json *member(const Json &value, const char *key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const std::string *string_member(const Json &value, const char *key) {
    const Json *found = member(value, key);
    // The pointer points into the Json value given, so it stays valid only while that value lives.
    return found && found->is_string() ? &found->get_ref<const std::string &>() : nullptr;
}

bool speaks_protocol(const Json &params) {
    const std::string *version = string_member(params, "protocol_version");
    // Requires an exact match of the one supported version; unlike system_hello, no list is
    // accepted here.
    return version && *version == kProtocolVersion;
}

bool is_sibling(const Json &params) {
    const Json *client = member(params, "client");
    const std::string *product = client ? string_member(*client, "product_id") : nullptr;
    return product && *product == kSiblingProductId;
}

Json server_identity() { return Json{{"product_id", kHostProductId}}; }

}  // namespace

// The protocol is checked before the session, so an outdated client holding a live session still
// gets protocol_incompatible.
AgentResult<std::string> require_session(const Json &params, const SessionRegistry &registry, int64_t now) {
    if (!speaks_protocol(params))
        return protocol_error("agent.protocol.version_unsupported");
    const std::string *session_id = string_member(params, "session_id");
    if (!session_id)
        return session_error("agent.session.missing");
    if (!registry.is_live(*session_id, now))
        return session_error("agent.session.expired");
    return *session_id;
}

AgentResult<Json> system_hello(const Json &params) {
    const Json *versions = member(params, "protocol_versions");
    if (!versions || !versions->is_array())
        return protocol_error("agent.protocol.version_missing");
    bool supported = false;
    // Any one matching string in the list is enough and other entries are ignored, e.g. a list of
    // 1 and kProtocolVersion is supported.
    for (const Json &version : *versions)
        supported = supported || (version.is_string() && version.get_ref<const std::string &>() == kProtocolVersion);
    if (!supported)
        return protocol_error("agent.protocol.version_unsupported");
    const Json *client = member(params, "client");
    const std::string *product = client ? string_member(*client, "product_id") : nullptr;
    // A missing client identity and a wrong one are told apart only by their keys; both are
    // peer_untrusted.
    if (!product)
        return peer_untrusted("agent.peer.identity_missing");
    if (*product != kSiblingProductId)
        return peer_untrusted("agent.peer.not_allowed");
    return Json{{"authentication", {{"pairing_required", true}, {"session_required", true}}},
                {"limits", {{"max_frame_bytes", kMaxFrameBytes}}},
                {"protocol_version", kProtocolVersion},
                {"server", server_identity()}};
}

AgentResult<Json> session_open(const Json &params, SessionRegistry &registry, int64_t now,
                               const Result<std::string> &resume_token) {
    if (!speaks_protocol(params))
        return protocol_error("agent.protocol.version_unsupported");
    if (!is_sibling(params))
        return peer_untrusted("agent.peer.not_allowed");
    const std::string *challenge_id = string_member(params, "challenge_id");
    if (!challenge_id)
        return peer_untrusted("agent.pairing.challenge_missing");
    const std::string *response = string_member(params, "challenge_response");
    if (!response)
        return peer_untrusted("agent.pairing.response_missing");
    // The token state is checked only after the params, so a malformed request never reports
    // state_unavailable; this refusal alone is retryable.
    if (resume_token.is_error())
        return AgentMethodError::make("session_expired", "agent.session.state_unavailable", true);
    OpenedSession opened =
        TRY(registry.open(*challenge_id, *response, now, resume_token.value(), pairing_request_dir()));
    return Json{{"expires_at", opened.expires_at},
                {"protocol_version", kProtocolVersion},
                {"resume_token", opened.resume_token},
                {"session_id", opened.session_id}};
}

AgentResult<Json> session_resume(const Json &params, SessionRegistry &registry, int64_t now) {
    if (!speaks_protocol(params))
        return protocol_error("agent.protocol.version_unsupported");
    if (!is_sibling(params))
        return peer_untrusted("agent.peer.not_allowed");
    const std::string *session_id = string_member(params, "session_id");
    if (!session_id)
        return session_error("agent.session.missing");
    const std::string *token = string_member(params, "resume_token");
    // A missing resume token is peer_untrusted, whereas a missing session id is session_expired.
    if (!token)
        return peer_untrusted("agent.session.resume_missing");
    int64_t expires_at = TRY(registry.resume(*session_id, *token, now));
    return Json{{"expires_at", expires_at}, {"protocol_version", kProtocolVersion}, {"session_id", *session_id}};
}

AgentResult<Json> session_close(const Json &params, SessionRegistry &registry, int64_t now) {
    // Closing checks neither the protocol version nor the peer's identity, only that a session id
    // is given; the registry decides the rest.
    const std::string *session_id = string_member(params, "session_id");
    if (!session_id)
        return session_error("agent.session.missing");
    TRY(registry.close(*session_id, now));
    return Json{{"closed", true}};
}

// Needs no session and no params: the context's manifest is answered as it is, with the version
// and server identity.
Json capabilities_result(const ReadOnlyContext &context) {
    return Json{{"manifest", context.manifest}, {"protocol_version", kProtocolVersion}, {"server", server_identity()}};
}

}  // namespace vaxo
