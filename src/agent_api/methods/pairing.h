#pragma once
// Pairing request files: one compact JSON object per outstanding challenge, in a private
// directory beside the agent socket, for the sibling agent application to read.
#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace vaxo {

inline constexpr int64_t kPairingLifetimeSeconds = 60;
inline constexpr const char *kDeepLinkPrefix = "quillon://converter/connect?request=";

// The directory holding the agent socket ("." without one) joined with "pairing". Touches no file.
std::string pairing_request_dir();

struct ChallengeIdentity {
    std::string challenge_id;  // the 16 bytes as 32 lower-case hex digits
    std::string code;          // the first four bytes, big-endian, modulo 1,000,000, six digits
};
ChallengeIdentity challenge_from_bytes(const uint8_t (&bytes)[16]);

// Deletes the request files ("*.json") whose integer expires_at is at or before `now`. Files that
// cannot be read or parsed, or carry no such integer, are left; nothing is reported.
void purge_stale_pairing_requests(const std::string &dir, int64_t now);

// Deletes the first request file whose challenge_id is `challenge_id`; failures are skipped.
void delete_pairing_request_of(const std::string &dir, const std::string &challenge_id);

// Publishes `<dir>/<request_id>.json` holding the compact text of `body`: the directory (and the
// socket directory above it) made private, a temporary file created exclusively with mode 0600
// and without following links, then renamed into place.
Status write_pairing_request(const std::string &dir, const std::string &request_id, const Json &body);

}  // namespace vaxo
