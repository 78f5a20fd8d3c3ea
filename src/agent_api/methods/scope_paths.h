#pragma once
// Confinement of the agent's paths: a path is resolved inside a scope grant (a directory, or one
// single file) or under a fixed root, on canonical paths compared component by component.
#include <cstdint>
#include <optional>
#include <string>

#include "agent_api/methods/scope_grants.h"
#include "agent_api/protocol/agent_error.h"
#include "jobs/input_confinement.h"

namespace vaxo {

class AgentRuntime;

// The canonical form of a path (every link resolved) as raw bytes; none when it cannot be formed,
// also for a path holding a NUL byte, which the operating system would silently cut short.
std::optional<std::string> canonical_bytes(const std::string &path);

// Resolves `path` in the grant named by `scope_id` at `now`. An input must exist; an output may be
// missing, but its parent directory must exist. Holds the scope lock for its whole run.
AgentResult<std::string> resolve_scope_path(AgentRuntime &runtime, const std::string &scope_id,
                                            const std::string &path, bool output_mode, int64_t now);
// The same on a grant table of its own (what the runtime's call does under its lock).
AgentResult<std::string> resolve_in_scopes(Guarded<ScopeMap> &scopes, const std::string &scope_id,
                                           const std::string &path, bool output_mode, int64_t now);

// What `input` (as resolve_scope_path answered it for `scope_id`) is now, found beneath the grant's
// held folder without crossing a link: scope_denied / agent.input.changed when it cannot be.
AgentResult<InputConfinement> confine_in_scope(AgentRuntime &runtime, const std::string &scope_id,
                                               const std::string &input);

// The refusal of an input that is no longer the object approved (or checked).
AgentMethodError input_changed();

// Confines an existing path under a fixed root directory. Touches no grant and no lock.
AgentResult<std::string> scoped_path(const std::string &root, const std::string &path);

}  // namespace vaxo
