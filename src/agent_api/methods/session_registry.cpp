/*
 * Holds the pairing challenges and active sessions in two maps keyed by challenge id and session
 * id. open turns a challenge into a session named "ses-" plus the challenge id. pairing_state
 * relies on that naming to follow a challenge to its session. Expired sessions are dropped lazily
 * by open, resume, is_active and close, never by the const is_live.
 */
#include "agent_api/methods/session_registry.h"

#include "agent_api/methods/pairing.h"
#include "core/files.h"

namespace vaxo {

namespace {

// Both refusals are built non-retryable.
AgentMethodError peer_untrusted(const char *key) { return AgentMethodError::make("peer_untrusted", key, false); }
AgentMethodError session_expired() { return AgentMethodError::make("session_expired", "agent.session.expired", false); }

}  // namespace

void SessionRegistry::add_challenge(PairingChallenge challenge, int64_t now) {
    // A challenge leaves the map only here or when open consumes it; one whose expiry equals `now`
    // is dropped here too.
    std::erase_if(challenges, [now](const auto &entry) { return entry.second.expires_at <= now; });
    // The key is copied first so it never depends on reading `challenge` in the statement that
    // moves it.
    std::string id = challenge.challenge_id;
    challenges[id] = std::move(challenge);
}

AgentResult<OpenedSession> SessionRegistry::open(const std::string &challenge_id, const std::string &response,
                                                 int64_t now, std::string resume_token, const std::string &pairing_dir) {
    auto found = challenges.find(challenge_id);
    if (found == challenges.end())
        return peer_untrusted("agent.pairing.challenge_unknown");
    // Taken out before any check, so a late or wrong answer cannot be tried again against the same
    // challenge.
    PairingChallenge challenge = std::move(found->second);
    challenges.erase(found);
    // The window tells the user only that the pairing failed; the host says how.
    if (now > challenge.expires_at) {
        diagnostic("pairing failed: the agent answered after its code had expired");
        return peer_untrusted("agent.pairing.challenge_invalid");
    }
    if (response != challenge.code) {
        diagnostic("pairing failed: the agent answered with a wrong code");
        return peer_untrusted("agent.pairing.challenge_invalid");
    }
    // Only a successful answer deletes the request file; every refusal above leaves it in place.
    delete_pairing_request_of(pairing_dir, challenge_id);
    // Session checks only read the sessions: the expired ones go as new ones come.
    drop_expired_sessions(now);
    // For example, challenge "c1" answered at now 1000 opens "ses-c1" expiring at 1900.
    OpenedSession opened{"ses-" + challenge_id, now + kSessionLifetimeSeconds, std::move(resume_token)};
    active_sessions[opened.session_id] = ActiveSession{opened.resume_token, opened.expires_at};
    return opened;
}

void SessionRegistry::drop_expired_sessions(int64_t now) {
    // Strict comparison: a session expiring at 1900 still counts at 1900 and is dropped at 1901.
    std::erase_if(active_sessions, [now](const auto &entry) { return entry.second.expires_at < now; });
}

AgentResult<int64_t> SessionRegistry::resume(const std::string &session_id, const std::string &resume_token,
                                             int64_t now) {
    // Dropping first makes an expired session answer session_expired instead of being renewed.
    drop_expired_sessions(now);
    auto found = active_sessions.find(session_id);
    if (found == active_sessions.end())
        return session_expired();
    // A wrong token leaves the session and its old expiry untouched.
    if (found->second.resume_token != resume_token)
        return peer_untrusted("agent.session.resume_invalid");
    // Renewal counts from `now`, not from the old expiry: resumed at 1500, the session now ends at
    // 2400.
    found->second.expires_at = now + kSessionLifetimeSeconds;
    return found->second.expires_at;
}

std::string SessionRegistry::pairing_state(const std::string &challenge_id, int64_t now) {
    auto found = challenges.find(challenge_id);
    if (found != challenges.end()) {
        if (now <= found->second.expires_at)
            return "waiting";
        // The ran-out challenge stays in the map until the next add_challenge, so this flag keeps
        // the diagnostic to one line however often the window asks.
        if (!found->second.expiry_told) {
            found->second.expiry_told = true;
            diagnostic("pairing failed: the code expired before an agent used it");
        }
    }
    // A consumed challenge has no entry left, so the answer comes from its "ses-" session: closed
    // or expired gives "ended".
    return is_active("ses-" + challenge_id, now) ? "connected" : "ended";
}

bool SessionRegistry::is_active(const std::string &session_id, int64_t now) {
    drop_expired_sessions(now);
    return active_sessions.count(session_id) > 0;
}

// Keeps the boundary of drop_expired_sessions, so it agrees with is_active at the same second.
bool SessionRegistry::is_live(const std::string &session_id, int64_t now) const {
    auto found = active_sessions.find(session_id);
    return found != active_sessions.end() && found->second.expires_at >= now;
}

AgentResult<void> SessionRegistry::close(const std::string &session_id, int64_t now) {
    drop_expired_sessions(now);
    // An unknown, expired or already closed session answers session_expired, so a second close of
    // the same id fails.
    if (active_sessions.erase(session_id) == 0)
        return session_expired();
    return {};
}

}  // namespace vaxo
