/*
 * Issues pairing challenges and publishes each one as a request file for another application to
 * pick up. issue_pairing draws 16 random bytes, which become a challenge id and a six-digit code,
 * and then draws a request id. It registers the challenge under the session lock, purges expired
 * request files, and writes the new file through a temporary that is renamed into place. A
 * process-wide atomic flag refuses pairing while the agent socket is not served. Every scan of the
 * request folder is bounded in both the number of files and the bytes read from each.
 */
#include "agent_api/methods/pairing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "agent_api/endpoint/private_directory.h"
#include "agent_api/endpoint/socket_location.h"
#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/agent_runtime.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

// A request file is a few hundred bytes; a scan runs under the session lock (at a session open),
// so it reads no file beyond this size and no more than this many files, whatever the folder holds.
constexpr size_t kRequestFileBytes = 16 * 1024;
// The count covers "*.json" names only. It rises before each read, so unreadable or unparsable
// files still use up the budget. The 1025th matching name ends the scan, and readdir's order
// decides which files are seen.
constexpr int kRequestFilesPerScan = 1024;

// Calls `visit` with the path and parsed content of every readable "*.json" entry (within the
// bounds above) until it answers false. A directory that cannot be listed visits nothing.
void for_each_request_file(const std::string &dir, const std::function<bool(const std::string &, const Json &)> &visit) {
    DIR *listing = ::opendir(dir.c_str());
    if (!listing)
        return;
    int read_files = 0;
    while (dirent *entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        // path_extension yields an empty optional for a name without an extension, which never
        // equals "json". The ".<id>.tmp" temporaries are skipped, so a half-written request is
        // never parsed.
        if (name == "." || name == ".." || path_extension(name) != std::optional<std::string>("json"))
            continue;
        if (++read_files > kRequestFilesPerScan)
            break;
        std::string path = join_path(dir, name);
        auto text = read_regular_file_no_follow(path, kRequestFileBytes);
        if (text.is_error())
            continue;
        auto content = try_parse_json(*text);
        if (!content)
            continue;
        // When the visitor answers false, the loop stops early; the listing is still closed below.
        if (!visit(path, *content))
            break;
    }
    ::closedir(listing);
}

}  // namespace

std::string pairing_request_dir() { return join_path(parent_dir(agent_api::socket_path()), "pairing"); }

ChallengeIdentity challenge_from_bytes(const uint8_t (&bytes)[16]) {
    // This reads the first four bytes big-endian. For example, 00 0F 42 40 gives 1,000,000, which
    // becomes the code "000000", and 00 00 00 2A gives 42, which becomes "000042".
    uint32_t number = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    char code[8];
    // The remainder is below 1,000,000, so six digits plus the terminator always fit in the eight
    // bytes.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(number % 1'000'000));
    return ChallengeIdentity{hex_lower(bytes, sizeof bytes), code};
}

void purge_stale_pairing_requests(const std::string &dir, int64_t now) {
    for_each_request_file(dir, [now](const std::string &path, const Json &content) {
        if (content.is_object()) {
            auto expires = content.find("expires_at");
            if (expires != content.end()) {
                auto seconds = json_as_i64(*expires);
                // A file is deleted when its expires_at is at or before now. With now 1060, a file
                // expiring at 1060 is deleted and one expiring at 1061 stays.
                if (seconds && *seconds <= now)
                    (void)::unlink(path.c_str());
            }
        }
        // This always continues, so every file within the scan bounds is checked.
        return true;
    });
}

void delete_pairing_request_of(const std::string &dir, const std::string &challenge_id) {
    for_each_request_file(dir, [&](const std::string &path, const Json &content) {
        if (!content.is_object())
            return true;
        auto id = content.find("challenge_id");
        if (id == content.end() || !id->is_string() || id->get_ref<const std::string &>() != challenge_id)
            return true;
        (void)::unlink(path.c_str());
        // Only the first match is deleted; any other file carrying the same challenge_id stays.
        return false;
    });
}

Status write_pairing_request(const std::string &dir, const std::string &request_id, const Json &body) {
    const std::string create_step = "create pairing request directory: ";
    const std::string secure_step = "secure pairing request directory: ";
    if (has_parent(dir))
        TRY(agent_api::make_private_directory(parent_dir(dir), create_step, secure_step));
    TRY(agent_api::make_private_directory(dir, create_step, secure_step));

    std::string temporary = join_path(dir, "." + request_id + ".tmp");
    std::string published = join_path(dir, request_id + ".json");
    // O_EXCL fails if the temporary already exists, and O_NOFOLLOW refuses a link at that name, so
    // no existing file is ever written through.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return make_error("write pairing request: " + os_message(errno));
    auto fail = [&](const std::string &step, int error) -> Status {
        ::close(fd);
        (void)::unlink(temporary.c_str());
        return make_error(step + os_message(error));
    };
    std::string text = dump_compact(body);
    std::string_view rest = text;
    // This loop resumes after partial writes and retries when a write is interrupted by a signal
    // (EINTR).
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail("write pairing request: ", errno);
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
    // The mode given to open passes through the umask; fchmod sets exactly 0600 on the open file.
    if (::fchmod(fd, 0600) != 0)
        return fail("secure pairing request: ", errno);
    // close can report a deferred write error. errno is saved before unlink, which may overwrite
    // it.
    if (::close(fd) != 0) {
        int error = errno;
        (void)::unlink(temporary.c_str());
        return make_error("write pairing request: " + os_message(error));
    }
    // rename within one directory is atomic and replaces any file of that name, so a reader sees
    // either no file or the complete text.
    if (::rename(temporary.c_str(), published.c_str()) != 0) {
        int error = errno;
        (void)::unlink(temporary.c_str());
        return make_error("publish pairing request: " + os_message(error));
    }
    return {};
}

namespace {
// This starts true, so pairing is allowed until setup reports that the socket could not be
// started.
std::atomic<bool> g_agent_socket_served{true};
}  // namespace

void set_agent_socket_served(bool served) { g_agent_socket_served = served; }

bool agent_socket_served() { return g_agent_socket_served; }

Result<PairingTicket> AgentRuntime::issue_pairing(int64_t now) {
    if (!agent_socket_served())
        return make_error(kPairingWithoutSocketError);
    uint8_t bytes[16] = {};
    if (Status drawn = m_random(bytes, sizeof bytes); drawn.is_error())
        return in_context("generate pairing challenge: ", drawn.failure());
    ChallengeIdentity identity = challenge_from_bytes(bytes);
    auto request_id = opaque_id("req", m_random);
    if (request_id.is_error())
        return in_context("generate pairing request id: ", request_id.failure());
    // With now 1000 and the 60-second lifetime, the challenge and its file carry expires_at 1060.
    int64_t expires_at = now + kPairingLifetimeSeconds;

    // The lock is held only for this lambda, so the purge and the file write run without it.
    TRY(m_sessions.with_locked([&](SessionRegistry &registry) {
        registry.add_challenge(PairingChallenge{identity.challenge_id, identity.code, expires_at}, now);
    }));

    std::string dir = pairing_request_dir();
    purge_stale_pairing_requests(dir, now);
    Json body{{"challenge_id", identity.challenge_id},
              {"code", identity.code},
              {"expires_at", expires_at},
              {"protocol_version", kProtocolVersion},
              {"request_id", *request_id},
              {"server_product_id", kHostProductId},
              {"socket_path", lossy_utf8(agent_api::socket_path())}};
    TRY(write_pairing_request(dir, *request_id, body));
    // The link is the fixed prefix followed by the request id, so it names the file just
    // published.
    return PairingTicket{*request_id, identity.challenge_id, identity.code, expires_at, kDeepLinkPrefix + *request_id};
}

Result<std::string> AgentRuntime::pairing_state(const std::string &challenge_id, int64_t now) {
    return m_sessions.with_locked([&](SessionRegistry &registry) { return registry.pairing_state(challenge_id, now); });
}

}  // namespace vaxo
