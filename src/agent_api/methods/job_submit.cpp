// converter.job.submit: an approved plan becomes exactly one job per idempotency key. The agent's
// own rows take two writes around the backend's submit, which runs with no runtime lock held: the
// first reads the plan, checks the key and the approval, consumes the approval and reserves the
// key (an empty job id), so one approval and one key each yield at most one call to the backend,
// and a crash after it cannot give them a second job; the second fills the key's job id, then
// writes the job's owner and the audit row (agent_records.h). A job whose owner cannot be written
// is cancelled, and its key and approval are released: no job exists that no session can see.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"
#include "agent_api/methods/scope_paths.h"

namespace vaxo {

namespace {

constexpr size_t kMaxIdempotencyKeyBytes = 256;

AgentMethodError approval_required() {
    return AgentMethodError::make("approval_required", "agent.approval.required", false);
}

// The agent's answer for a submission its first step refused.
AgentMethodError refused(SubmissionRefusal refusal) {
    switch (refusal) {
    case SubmissionRefusal::PlanNotFound:
        return AgentMethodError::make("plan_invalid", "agent.plan.not_found", false);
    case SubmissionRefusal::IdempotencyConflict:
        return AgentMethodError::make("idempotency_conflict", "agent.job.idempotency_conflict", false);
    case SubmissionRefusal::InProgress:
        return AgentMethodError::make("engine_unavailable", "agent.job.submit_in_progress", true);
    case SubmissionRefusal::PlanAgain:
        return AgentMethodError::make("plan_invalid", kPlanAgainKey, false);
    case SubmissionRefusal::ApprovalRequired:
        break;
    case SubmissionRefusal::ApprovalStale:
        return AgentMethodError::make("approval_stale", "agent.approval.stale", false);
    }
    return approval_required();
}

// When no job came of a submission, its key reservation goes and its approval may be submitted
// again while it lives.
void release_reservation(AgentRuntime &runtime, const std::string &session_id, const std::string &key,
                         const std::optional<std::string> &approval_id) {
    ignore_failure(runtime.records().release_submission(session_id, key, approval_id),
                   "a reservation left here is dropped as one an ended host left");
}

}  // namespace

AgentResult<JsonRpcResponse> job_submit(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    std::string plan_id = text_or_empty(request.params, "plan_id");
    std::string approval_id = text_or_empty(request.params, "approval_id");
    std::string key = text_or_empty(request.params, "idempotency_key");
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes)
        return AgentMethodError::make("plan_invalid", "agent.job.idempotency_invalid", false);
    auto checked = runtime.records().hold_submission(session_id, key, plan_id, approval_id,
                                                     [&] { return runtime.clock_now(); });
    if (checked.is_error())
        return db_error();
    const SubmissionHold &first = checked.value();
    if (first.refusal)
        return refused(*first.refusal);
    if (first.replayed_job)
        return JsonRpcResponse::make(
            request.id, Json{{"idempotent_replay", true}, {"job_id", *first.replayed_job}, {"status", "accepted"}});
    const StoredPlan &plan = *first.plan;

    // The input must still be the object approved, found beneath its granted folder without a
    // link; the job carries that object with it, and its engine looks again before it reads.
    const std::string *input = plan.request.is_object() ? text_param(plan.request, "input") : nullptr;
    if (!input || hold_confined_input(*plan.confinement, *input).is_error()) {
        release_reservation(runtime, session_id, key, approval_id);
        return input_changed();
    }
    Json confined_request = plan.request;
    confined_request["confined"] = confinement_to_json(*plan.confinement);

    std::shared_ptr<JobBackend> backend = TRY(backend_required(runtime));
    auto submitted = backend->submit(confined_request);
    if (submitted.is_error()) {
        release_reservation(runtime, session_id, key, approval_id);
        return AgentMethodError::make("engine_unavailable", "agent.job.submit_failed", true);
    }
    const Json &job = *submitted;
    if (!job.is_object() || !job.contains("job_id") || !job["job_id"].is_string() ||
        job["job_id"].get_ref<const std::string &>().empty()) {
        // Whether a job came of it is unknown: the approval stays consumed, the key is freed.
        release_reservation(runtime, session_id, key, std::nullopt);
        return AgentMethodError::make("engine_unavailable", "agent.job.invalid_backend_response", true);
    }
    std::string job_id = job["job_id"].get<std::string>();

    auto recorded = runtime.records().record_submission(session_id, key, plan_id, plan.digest, job_id);
    if (recorded.is_error()) {
        // A job no session owns could be neither seen nor cancelled by any agent.
        ignore_failure(backend->cancel(job_id), "the submission's failure is answered; the job is cancelled as far as it can be");
        release_reservation(runtime, session_id, key, approval_id);
        return db_error();
    }
    if (!*recorded)  // the job and its owner stand; its audit row could not be written
        return db_error();
    Json status = job.contains("status") ? job["status"] : Json("queued");
    Json created_at = job.contains("created_at") ? job["created_at"] : Json(runtime.clock_now());
    return JsonRpcResponse::make(request.id, Json{{"created_at", created_at}, {"job_id", job_id}, {"status", status}});
}

}  // namespace vaxo
