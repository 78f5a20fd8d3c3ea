#pragma once
// Pairing challenges and active sessions, in memory only. A challenge is usable once, until its
// expiry second included; a session lasts 900 seconds and is renewed only by a resume.
#include <cstdint>
#include <map>
#include <string>

#include "agent_api/protocol/agent_error.h"

namespace vaxo {

inline constexpr int64_t kSessionLifetimeSeconds = 900;

struct PairingChallenge {
    std::string challenge_id;
    std::string code;  // six digits
    int64_t expires_at = 0;
    bool expiry_told = false;  // the diagnostic of a code that ran out unused was written
};

struct ActiveSession {
    std::string resume_token;
    int64_t expires_at = 0;
};

struct OpenedSession {
    std::string session_id;
    int64_t expires_at = 0;
    std::string resume_token;
};

struct SessionRegistry {
    std::map<std::string, PairingChallenge> challenges;
    std::map<std::string, ActiveSession> active_sessions;

    // Drops the challenges that expired at or before `now`, then registers `challenge`.
    void add_challenge(PairingChallenge challenge, int64_t now);

    // Consumes the challenge (whatever the outcome), checks its expiry and code (a refusal writes a
    // diagnostic line), deletes its
    // pairing request file from `pairing_dir`, drops the expired sessions and opens "ses-" +
    // challenge id with `resume_token`.
    AgentResult<OpenedSession> open(const std::string &challenge_id, const std::string &response, int64_t now,
                                    std::string resume_token, const std::string &pairing_dir);

    // Renews the session to now + 900 and answers the new expiry.
    AgentResult<int64_t> resume(const std::string &session_id, const std::string &resume_token, int64_t now);

    // Whether the session is active, after dropping every expired one. Never extends it.
    bool is_active(const std::string &session_id, int64_t now);
    // The same answer without dropping anything, for a reader beside others.
    bool is_live(const std::string &session_id, int64_t now) const;

    AgentResult<void> close(const std::string &session_id, int64_t now);

    void drop_expired_sessions(int64_t now);

    // Where the challenge stands for the window that shows its code: "waiting" while it can still be
    // used, "connected" while the session it opened is active, else "ended" (expired or used). The
    // first answer for a code that ran out unused writes a diagnostic line.
    std::string pairing_state(const std::string &challenge_id, int64_t now);
};

}  // namespace vaxo
