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

// The text a pairing start answers while this process serves no agent socket.
inline constexpr const char *kPairingWithoutSocketError =
    "无法配对：本窗口的智能体接口未能启动（可能已有另一个转换工具在运行），请关闭其他窗口后重新打开本工具";

// Whether this process serves the agent socket that a pairing request points at; true until the
// setup step reports that the socket could not be started. A request written without it would
// lead the sibling application to whichever host owns that path.
void set_agent_socket_served(bool served);
bool agent_socket_served();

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
