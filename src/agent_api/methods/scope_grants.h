#pragma once
// File-system scopes granted to the agent: in memory only, 30 minutes each.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent_api/methods/scope_beneath.h"
#include "agent_api/methods/tickets.h"
#include "core/guarded.h"
#include "core/result.h"

namespace vaxo {

inline constexpr int64_t kScopeLifetimeSeconds = 1800;

struct ScopeGrant {
    std::string root;                 // canonical directory
    std::optional<std::string> file;  // canonical file, for a file scope
    int64_t expires_at = 0;
    // The granted directory held open (O_PATH) while any copy of the grant lives: its identity
    // cannot pass to a directory made later at its path, and paths are confined beneath it.
    std::shared_ptr<const UniqueFd> root_fd;
};

// `path` (a canonical path under the grant's root, or the root itself) opened with `flags` beneath
// the grant's held root, crossing no link and no ".."; not ok (errno set) when it cannot be
// reached so. What an export or a job holds on to instead of a path text.
UniqueFd open_in_grant(const ScopeGrant &grant, const std::string &path, int flags);

using ScopeMap = std::map<std::string, ScopeGrant>;
using RandomFill = std::function<Status(uint8_t *out, size_t length)>;

// "scope-" and 32 lower-case hex digits from the secure random source; fails when it fails.
Result<std::string> new_scope_id(const RandomFill &fill);

// Grants a scope on a file or directory path (used unchanged; relative to the current
// directory). A final symbolic link is refused.
Result<ScopeTicket> open_scope_grant(Guarded<ScopeMap> &scopes, const std::string &path, int64_t now,
                                     const RandomFill &fill);

}  // namespace vaxo
