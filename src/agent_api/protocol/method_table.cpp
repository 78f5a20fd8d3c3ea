/*
 * Lists each method as a name plus spans into static arrays of parameter names. validate_envelope
 * looks a request up with find_method, then demands every required name and refuses any name found
 * in neither list. The returned pointer and spans point into static storage, so they stay valid
 * for the whole program. Changing a method's parameters means changing its array here, and a
 * shared array such as kSession changes every method that uses it.
 */
#include "agent_api/protocol/method_table.h"

#include <array>

namespace vaxo {

namespace {

using Names = std::string_view;

// C++ allows no zero-length array, so the list holds one entry that no span ever covers.
constexpr Names kNone[] = {""};  // placeholder for an empty list (spans of it have size 0)

// system.hello comes before any session, so it asks for neither protocol_version nor session_id.
constexpr Names kHello[] = {"protocol_versions", "client"};
// session.open proves the pairing with the challenge pair instead of a session id.
constexpr Names kOpen[] = {"protocol_version", "challenge_id", "challenge_response", "client"};
constexpr Names kResume[] = {"protocol_version", "session_id", "resume_token", "client"};
// Shared by session.close, converter.capabilities.get, converter.auth.status and
// converter.job.list.
constexpr Names kSession[] = {"protocol_version", "session_id"};
constexpr Names kIfNoneMatch[] = {"if_none_match"};
constexpr Names kProbe[] = {"protocol_version", "session_id", "scope_id", "path"};
constexpr Names kFormatHint[] = {"format_hint"};
constexpr Names kScopeOpen[] = {"protocol_version", "session_id", "path", "consent"};
// "params" here is one parameter name inside the request's params, checked only as a name.
constexpr Names kPlanCreate[] = {"protocol_version", "session_id", "input", "output", "input_scope_id",
                                 "output_scope_id", "src_format", "dst_format", "params"};
constexpr Names kOverwrite[] = {"overwrite"};
constexpr Names kPlanId[] = {"protocol_version", "session_id", "plan_id"};
constexpr Names kPlanApprove[] = {"protocol_version", "session_id", "plan_id", "approval_id", "decision"};
constexpr Names kSubmit[] = {"protocol_version", "session_id", "plan_id", "approval_id", "idempotency_key"};
constexpr Names kJobId[] = {"protocol_version", "session_id", "job_id"};
// Optional paging, shared by converter.job.list and converter.report.get.
constexpr Names kPage[] = {"cursor", "limit"};
constexpr Names kRetry[] = {"protocol_version", "session_id", "job_id", "idempotency_key"};
constexpr Names kArtifactId[] = {"artifact_id"};
constexpr Names kExportPrepare[] = {"protocol_version", "session_id", "job_id", "destination_scope_id",
                                    "destination"};
constexpr Names kExportExecute[] = {"protocol_version", "session_id", "job_id", "destination_scope_id",
                                    "destination", "consent"};
constexpr Names kSubscribe[] = {"protocol_version", "session_id", "topics"};
constexpr Names kAfterSequence[] = {"after_sequence"};
constexpr Names kSubscription[] = {"protocol_version", "session_id", "subscription_id"};
// events.next needs only the subscription; all three of these may be left out.
constexpr Names kNextOptions[] = {"after_sequence", "wait_ms", "limit"};

constexpr std::span<const Names> none() { return std::span<const Names>(kNone, 0); }

// The size must rise with each method added; more initializers than the size fail to compile.
constexpr std::array<MethodSpec, 24> kMethods{{
    {"system.hello", kHello, none()},
    {"session.open", kOpen, none()},
    {"session.resume", kResume, none()},
    {"session.close", kSession, none()},
    {"converter.capabilities.get", kSession, kIfNoneMatch},
    {"converter.input.probe", kProbe, kFormatHint},
    {"converter.auth.status", kSession, none()},
    {"converter.scope.open", kScopeOpen, none()},
    {"converter.plan.create", kPlanCreate, kOverwrite},
    {"converter.plan.preview", kPlanId, none()},
    {"converter.plan.approve", kPlanApprove, none()},
    {"converter.job.submit", kSubmit, none()},
    {"converter.job.get", kJobId, none()},
    {"converter.job.list", kSession, kPage},
    {"converter.job.cancel", kJobId, none()},
    {"converter.job.retry", kRetry, none()},
    {"converter.report.get", kJobId, kPage},
    {"converter.artifact.get", kJobId, kArtifactId},
    {"converter.export.prepare", kExportPrepare, kOverwrite},
    {"converter.export.execute", kExportExecute, kOverwrite},
    {"converter.export.get", kJobId, none()},
    {"events.subscribe", kSubscribe, kAfterSequence},
    {"events.next", kSubscription, kNextOptions},
    {"events.unsubscribe", kSubscription, none()},
}};

}  // namespace

std::span<const MethodSpec> method_table() { return kMethods; }

const MethodSpec *find_method(std::string_view name) {
    // Linear scan of the 24 entries; the names are distinct, so the first match is the only one.
    for (const MethodSpec &method : kMethods)
        if (method.name == name)
            return &method;
    return nullptr;
}

}  // namespace vaxo
