/*
 * Runs the four export handlers on top of the runtime's ExportBackend, adding session ownership,
 * scope confinement, consent and auditing around each backend call. A request passes through
 * checked_job, where the session must own the job, then checked_destination, where the path must
 * resolve inside a known output scope and must not be its root. It then passes through
 * confine_companions, where every file the backend would write must lie in that same scope.
 * Execute then opens the destination's parent folder beneath the held scope root and gives the
 * backend that folder, not a path. Backend failures become agent errors through export_error,
 * keyed on their code string, and prepare and execute write an audit entry only after the backend
 * has succeeded.
 */
#include "agent_api/methods/export_methods.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/scope_beneath.h"
#include "agent_api/methods/scope_paths.h"
#include "core/files.h"
#include "core/path_locations.h"
#include "core/paths.h"
#include "delivery/export_output.h"

namespace vaxo {

namespace {

// A destination longer than this many bytes is refused before any path is resolved; for example,
// 4097 bytes gets destination_invalid.
constexpr size_t kMaxDestinationBytes = 4096;

// An empty id, an unknown job and another session's job all get this same answer, so a caller
// cannot tell someone else's job from a missing one.
AgentMethodError job_not_found() { return AgentMethodError::make("job_not_found", "agent.job.not_found", false); }
// Every scope refusal in export shares the export_scope_mismatch code; only the message key tells
// the cases apart, and none is retryable.
AgentMethodError scope_mismatch(const char *key) { return AgentMethodError::make("export_scope_mismatch", key, false); }
// Used both for the backend's auth codes and for a status that carries no usable subject_id.
AgentMethodError auth_required() { return AgentMethodError::make("auth_required", "agent.auth.required", false); }

// A runtime with no export backend gets a retryable engine_unavailable, so the agent may ask again
// later.
AgentResult<std::shared_ptr<ExportBackend>> export_backend_required(AgentRuntime &runtime) {
    std::shared_ptr<ExportBackend> backend = runtime.export_backend();
    if (!backend)
        return AgentMethodError::make("engine_unavailable", "agent.export.state_unavailable", true);
    return backend;
}

// A non-empty job id of a job this session submitted; any other job is answered as missing.
AgentResult<std::string> checked_job(AgentRuntime &runtime, const JsonRpcRequest &request,
                                     const std::string &session_id) {
    std::string job_id = job_id_param(request.params);
    if (job_id.empty())
        return job_not_found();
    // TRY passes a records failure through as its own error; only a clean false becomes
    // job_not_found.
    if (!TRY(owns_job(runtime, session_id, job_id)))
        return job_not_found();
    return job_id;
}

// Built by checked_destination and read by the later steps. The grant is a copy taken under the
// scope lock, and name is null when the path has no last component.
struct Destination {
    std::string scope_id;
    std::string path;  // canonical parent joined with the last component
    ScopeGrant grant;
    Json name;
};

// The destination resolved in its output scope. The scope's own root is never a destination:
// exporting onto it would replace the whole granted folder.
AgentResult<Destination> checked_destination(AgentRuntime &runtime, const JsonRpcRequest &request, int64_t now) {
    Destination out;
    out.scope_id = text_or_empty(request.params, "destination_scope_id");
    std::string destination = text_or_empty(request.params, "destination");
    // An empty scope id, an oversized destination or one made only of white space is refused here,
    // before anything touches the file system.
    if (out.scope_id.empty() || destination.size() > kMaxDestinationBytes || only_white_space(destination))
        return scope_mismatch("agent.export.destination_invalid");
    // Any error from resolving the path inside the scope is returned unchanged.
    out.path = TRY(resolve_scope_path(runtime, out.scope_id, destination, true, now));
    // The grant is copied out so the lock is released before the file-system steps. A lock failure
    // is retryable; an unknown scope is not.
    auto grant = runtime.scopes().with_locked([&](ScopeMap &map) -> std::optional<ScopeGrant> {
        auto found = map.find(out.scope_id);
        return found == map.end() ? std::nullopt : std::optional<ScopeGrant>(found->second);
    });
    if (grant.is_error())
        return AgentMethodError::make("scope_denied", "agent.scope.state_unavailable", true);
    if (!grant.value())
        return AgentMethodError::make("scope_denied", "agent.scope.unknown", false);
    out.grant = **grant;
    // The root is compared in canonical form when it can be canonicalised, otherwise as stored, so
    // a root recorded through another spelling still matches the resolved path.
    if (path_equals(out.path, canonical_bytes(out.grant.root).value_or(out.grant.root)))
        return scope_mismatch("agent.export.scope_mismatch");
    out.name = file_name_of(out.path);
    return out;
}

// Every file the export would write or replace (a glTF's buffer and images, a shapefile's
// sidecars) must lie in the same scope as the destination: a file scope admits only its one file.
AgentResult<void> confine_companions(ExportBackend &backend, const std::string &job_id, const Destination &destination) {
    // The files the backend would produce for this job at this destination.
    auto targets = backend.targets(job_id, destination.path);
    if (targets.is_error())
        return export_error(targets.failure());
    for (const std::string &target : *targets) {
        // The destination itself was already checked by checked_destination.
        if (path_equals(target, destination.path))
            continue;
        // A file scope refuses every companion, and a folder scope refuses one outside its root.
        // For example, exporting a.gltf into a file scope for a.gltf fails if the backend also
        // lists a.bin.
        if (destination.grant.file || !path_lies_within(target, destination.grant.root))
            return scope_mismatch("agent.export.scope_mismatch");
    }
    return {};
}

// The folder of the destination, opened beneath the scope's held root without crossing a link:
// the export is made relative to it, so a folder of the path swapped after the check redirects
// nothing, and the export fails when the path no longer leads to it.
AgentResult<ExportFolder> held_folder(const Destination &destination) {
    const std::string dir = parent_dir(destination.path);
    // The lambda copies the grant and the folder path, so ExportFolder can open the same folder
    // again by the same route through the grant.
    auto reopen = [grant = destination.grant, dir] { return open_in_grant(grant, dir, O_RDONLY | O_DIRECTORY); };
    UniqueFd fd = reopen();
    // A folder that cannot be opened beneath the root is reported as the root being unavailable,
    // and is not retryable.
    if (!fd.ok())
        return AgentMethodError::make("scope_denied", "agent.scope.root_unavailable", false);
    return ExportFolder(std::move(fd), dir, reopen);
}

// True only when the destination's last component exists in the held folder and is itself a
// directory, looked at without following a link. A symlink to a folder, or any failure along the
// way, gives false.
bool is_folder_in(const ExportFolder &folder, const std::string &destination) {
    auto entered = folder.enter(".", false);
    auto name = file_name(destination);
    struct stat info {};
    return entered.ok() && entered.value() && name &&
           fstatat((*entered)->get(), name->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

AgentResult<std::string> subject_id(ExportBackend &backend) {
    // A status failure is mapped through export_error. A missing, non-string or empty subject_id
    // means the user must sign in.
    auto status = backend.auth_status();
    if (status.is_error())
        return export_error(status.failure());
    const Json *subject = param(*status, "subject_id");
    if (!subject || !subject->is_string() || subject->get_ref<const std::string &>().empty())
        return auth_required();
    return subject->get<std::string>();
}

}  // namespace

// Auth codes become auth_required. Conflict, permission and scope codes are final, while
// ARTIFACT_NOT_READY and any unrecognised code are marked retryable.
AgentMethodError export_error(const Error &failure) {
    const std::string &code = failure.code;
    if (code == "AUTH_REQUIRED" || code == "AUTH_SESSION_EXPIRED")
        return auth_required();
    if (code == "OUTPUT_CONFLICT")
        return AgentMethodError::make("output_conflict", "agent.export.output_conflict", false);
    // A protected place (the private results, the application's data) stays protected, and so
    // does one the system refuses to write (the export's step says so by this code): no retry can
    // pass either.
    if (code == "OUTPUT_PERMISSION_DENIED")
        return AgentMethodError::make("output_permission_denied", "agent.export.permission_denied", false);
    if (code == "ARTIFACT_NOT_READY")
        return AgentMethodError::make("report_not_ready", "agent.artifact.not_ready", true);
    if (code == "EXPORT_SCOPE_MISMATCH")
        return scope_mismatch("agent.export.scope_mismatch");
    return AgentMethodError::make("export_failed", "agent.export.failed", true);
}

AgentResult<JsonRpcResponse> auth_status_method(AgentRuntime &runtime, const JsonRpcRequest &request,
                                                const std::string &, int64_t) {
    // The backend's status is answered as is; only its failure is mapped.
    auto backend = TRY(export_backend_required(runtime));
    auto status = backend->auth_status();
    if (status.is_error())
        return export_error(status.failure());
    return JsonRpcResponse::make(request.id, status.release_value());
}

AgentResult<JsonRpcResponse> export_prepare(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now) {
    std::string job_id = TRY(checked_job(runtime, request, session_id));
    Destination destination = TRY(checked_destination(runtime, request, now));
    auto backend = TRY(export_backend_required(runtime));
    auto prepared = backend->prepare(job_id);
    if (prepared.is_error())
        return export_error(prepared.failure());
    // Companions are checked only after prepare has succeeded, so a prepare failure is reported
    // first.
    TRY(confine_companions(*backend, job_id, destination));
    auto status = backend->auth_status();
    // A failed status call does not fail prepare. It only makes requires_auth true, as does a
    // missing or non-boolean authenticated member.
    const Json *authenticated = status.ok() ? param(*status, "authenticated") : nullptr;
    bool requires_auth = !(authenticated && authenticated->is_boolean() && authenticated->get<bool>());

    Json answer = prepared.release_value();
    // The destination fields are added only to an object answer; any other answer goes back as the
    // backend gave it.
    if (answer.is_object()) {
        answer["destination_name"] = destination.name;
        answer["destination_scope_id"] = destination.scope_id;
        answer["requires_auth"] = requires_auth;
        answer["consent_required"] = true;
    }
    // The audit keeps only the destination's name. An audit failure still fails the request after
    // the backend has prepared.
    TRY(runtime.audit(session_id, "converter.export.prepare", job_id,
                            Json{{"destination_name", destination.name}}));
    return JsonRpcResponse::make(request.id, std::move(answer));
}

AgentResult<JsonRpcResponse> export_execute(AgentRuntime &runtime, const JsonRpcRequest &request,
                                            const std::string &session_id, int64_t now) {
    const Json *consent = param(request.params, "consent");
    // Only the boolean true counts as consent. Absence, false or a non-boolean is refused before
    // any lookup.
    if (!consent || !consent->is_boolean() || !consent->get<bool>())
        return scope_mismatch("agent.export.consent_required");
    std::string job_id = TRY(checked_job(runtime, request, session_id));
    Destination destination = TRY(checked_destination(runtime, request, now));
    auto backend = TRY(export_backend_required(runtime));
    // Unlike prepare, which only reports requires_auth, execution needs a signed-in subject.
    std::string subject = TRY(subject_id(*backend));
    const Json *overwrite_param = param(request.params, "overwrite");
    // Overwrite is on only for the boolean true.
    bool overwrite = overwrite_param && overwrite_param->is_boolean() && overwrite_param->get<bool>();

    TRY(confine_companions(*backend, job_id, destination));
    // Opened after the companion check; the backend writes relative to this folder, not through
    // the path.
    ExportFolder folder = TRY(held_folder(destination));
    // Overwrite never replaces a folder the agent names: it may hold anything of the user's.
    if (overwrite && is_folder_in(folder, destination.path))
        return AgentMethodError::make("output_conflict", "agent.export.output_conflict", false);

    // The backend gets the held folder and the bare file name, or an empty name when the path has
    // no last component.
    auto executed = backend->execute(subject, job_id, folder, file_name(destination.path).value_or(""), overwrite);
    if (executed.is_error())
        return export_error(executed.failure());
    Json answer = executed.release_value();
    if (answer.is_object()) {
        // The backend's destination member is dropped and the name put in its place, so the reply
        // carries only the name.
        answer.erase("destination");
        answer["destination_name"] = destination.name;
    }
    // The audit also records whether overwrite was asked for.
    TRY(runtime.audit(session_id, "converter.export.execute", job_id,
                            Json{{"destination_name", destination.name}, {"overwrite", overwrite}}));
    return JsonRpcResponse::make(request.id, std::move(answer));
}

AgentResult<JsonRpcResponse> export_get(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    // Needs ownership and a signed-in subject, but checks no destination or scope.
    std::string job_id = TRY(checked_job(runtime, request, session_id));
    auto backend = TRY(export_backend_required(runtime));
    std::string subject = TRY(subject_id(*backend));
    auto found = backend->get(subject, job_id);
    if (found.is_error())
        return export_error(found.failure());
    return JsonRpcResponse::make(request.id, found.release_value());
}

}  // namespace vaxo
