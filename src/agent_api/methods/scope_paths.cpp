/*
 * Turns an agent-given path into a canonical path confined to a scope grant or a fixed root.
 * resolve_in_scopes finds the grant under the scope lock, and resolve_in_grant checks expiry and
 * that the root's path still names the held directory. It then canonicalises the candidate (for an
 * output not made yet, its parent plus its name), requires it under the root and equal to a file
 * scope's file, and re-walks it beneath the held descriptor. confine_in_scope copies the grant out
 * of the lock and asks confinement_of what the input is now; scoped_path does only the canonical
 * prefix check against a fixed root.
 */
#include "agent_api/methods/scope_paths.h"

#include <climits>
#include <cstdlib>

#include "agent_api/methods/agent_runtime.h"
#include "core/paths.h"

namespace vaxo {

namespace {

AgentMethodError denied(const char *key, bool retryable = false) {
    return AgentMethodError::make("scope_denied", key, retryable);
}

bool is_absolute(const std::string &path) { return !path.empty() && path.front() == '/'; }

// The candidate: an absolute path as it is, a relative one below the root.
std::string candidate_of(const std::string &root, const std::string &path) {
    // E.g. root /data and path in/a.txt give /data/in/a.txt; an absolute path ignores the root
    // here and is confined only by the prefix check later.
    return is_absolute(path) ? path : join_path(root, path);
}

// Whether a name can stand in a path at all: no NUL byte (the system call would cut the path
// short there) and not longer than the file system allows.
bool usable_name(const std::string &name) { return name.find('\0') == std::string::npos && name.size() <= NAME_MAX; }

AgentResult<std::string> resolve_in_grant(const ScopeGrant &grant, const std::string &path, bool output_mode,
                                          int64_t now) {
    // A grant is still valid at the second of expires_at and refused from the next second on.
    if (grant.expires_at < now)
        return denied("agent.scope.expired");
    auto root = canonical_bytes(grant.root);
    // Moved, removed, or replaced (by a link or another folder) since the grant.
    if (!root || !path_equals(*root, grant.root) || !grant.root_fd || !root_still_at(grant.root_fd->get(), grant.root))
        return denied("agent.scope.root_unavailable");
    std::string candidate = candidate_of(*root, path);
    std::string resolved;
    // An existing candidate is canonicalised whole, following every link, so a link inside the
    // scope that points outside is caught by the prefix check below.
    if (auto canonical = canonical_bytes(candidate)) {
        resolved = std::move(*canonical);
    } else if (!output_mode) {
        return denied("agent.input.not_found");
    } else {
        if (!has_parent(candidate))
            return denied("agent.output.invalid_path");
        auto parent = canonical_bytes(parent_dir(candidate));
        if (!parent)
            return denied("agent.output.parent_not_found");
        // A name that file_name cannot give, or that holds a NUL byte or exceeds NAME_MAX, is
        // refused as an invalid output path.
        auto name = file_name(candidate);
        if (!name || !usable_name(*name))
            return denied("agent.output.invalid_path");
        resolved = join_path(*parent, *name);
        // PATH_MAX is checked after joining, since a long canonical parent plus a short name can
        // still exceed it.
        if (resolved.size() >= PATH_MAX)
            return denied("agent.output.invalid_path");
    }
    // Per the header, paths are compared component by component, so /data2 does not count as under
    // /data.
    if (!path_starts_with(resolved, *root))
        return denied("agent.scope.path_escape");
    if (grant.file && !path_equals(resolved, *grant.file))
        return denied("agent.scope.path_not_granted");
    // Whatever changed between the canonicalisation and now, the path must still be reached
    // beneath the granted folder itself.
    bool made_yet = output_mode ? canonical_bytes(resolved).has_value() : true;
    // The recorded root text is used here, while the candidate was built on the freshly
    // canonicalised root; the equality check above makes the two the same.
    if (!reachable_beneath(grant.root_fd->get(), grant.root, resolved, !made_yet))
        return denied("agent.scope.root_unavailable");
    return resolved;
}

}  // namespace

// realpath with a null buffer allocates its result, which is copied and then freed here.
std::optional<std::string> canonical_bytes(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out = resolved;
    free(resolved);
    return out;
}

AgentResult<std::string> resolve_in_scopes(Guarded<ScopeMap> &scopes, const std::string &scope_id,
                                           const std::string &path, bool output_mode, int64_t now) {
    // The grant's checks run while the scope lock is held, so the grant cannot be swept or
    // replaced midway.
    auto resolved = scopes.with_locked([&](ScopeMap &map) -> AgentResult<std::string> {
        auto found = map.find(scope_id);
        if (found == map.end())
            return denied("agent.scope.unknown");
        return resolve_in_grant(found->second, path, output_mode, now);
    });
    // Only a failure of the lock itself becomes the retryable state_unavailable; the grant's own
    // verdict, refusal or path, is passed on as it is.
    if (resolved.is_error())
        return denied("agent.scope.state_unavailable", true);
    return resolved.release_value();
}

AgentResult<std::string> resolve_scope_path(AgentRuntime &runtime, const std::string &scope_id,
                                            const std::string &path, bool output_mode, int64_t now) {
    return resolve_in_scopes(runtime.scopes(), scope_id, path, output_mode, now);
}

AgentMethodError input_changed() { return denied("agent.input.changed"); }

AgentResult<InputConfinement> confine_in_scope(AgentRuntime &runtime, const std::string &scope_id,
                                               const std::string &input) {
    // The grant is copied out so confinement runs outside the lock; the copy shares the held
    // descriptor, keeping it open even if the grant is swept meanwhile.
    auto grant = runtime.scopes().with_locked([&](ScopeMap &map) -> std::optional<ScopeGrant> {
        auto found = map.find(scope_id);
        return found == map.end() ? std::nullopt : std::optional<ScopeGrant>(found->second);
    });
    if (grant.is_error())
        return denied("agent.scope.state_unavailable", true);
    if (!*grant || !(*grant)->root_fd)
        return denied("agent.scope.unknown");
    auto confinement = confinement_of((*grant)->root_fd->get(), (*grant)->root, input);
    // Every confinement failure is reported the same way, as a changed input that is not
    // retryable.
    if (confinement.is_error())
        return input_changed();
    return confinement.release_value();
}

// Both root and candidate are canonicalised, so a root given through a link still matches; e.g.
// root /srv with path ../etc/x canonicalises outside it and is refused as path_escape.
AgentResult<std::string> scoped_path(const std::string &root, const std::string &path) {
    std::string candidate = candidate_of(root, path);
    auto canonical_root = canonical_bytes(root);
    if (!canonical_root)
        return denied("agent.scope.root_unavailable");
    auto canonical = canonical_bytes(candidate);
    if (!canonical)
        return denied("agent.input.not_found");
    if (!path_starts_with(*canonical, *canonical_root))
        return denied("agent.scope.path_escape");
    return *canonical;
}

}  // namespace vaxo
