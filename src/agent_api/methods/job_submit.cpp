// converter.job.submit: an approved plan becomes exactly one job per idempotency key. The approval
// is checked and consumed under one hold of the database lock, so one approval yields at most one
// accepted submission; the backend runs with no runtime lock held.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

constexpr size_t kMaxIdempotencyKeyBytes = 256;

// What the first hold found.
struct FirstHold {
    std::optional<std::string> replayed_job;  // the recorded job of a replay
    std::optional<AgentMethodError> refusal;   // an answer of the agent's own making
};

AgentMethodError approval_required() {
    return AgentMethodError::make("approval_required", "agent.approval.required", false);
}

Result<FirstHold> check_and_consume(Database &db, int64_t now, const std::string &session_id,
                                    const std::string &key, const std::string &plan_digest,
                                    const std::string &plan_id, const std::string &approval_id) {
    auto recorded = TRY(db.prepare(
        "SELECT request_digest,job_id FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2"));
    TRY(recorded.bind(1, session_id));
    TRY(recorded.bind(2, key));
    if (TRY(recorded.step())) {
        if (TRY(recorded.column_text(0)) == plan_digest)
            return FirstHold{TRY(recorded.column_text(1)), std::nullopt};
        return FirstHold{std::nullopt,
                         AgentMethodError::make("idempotency_conflict", "agent.job.idempotency_conflict", false)};
    }

    std::string decision;
    int64_t expires_at = 0;
    {
        // Finished before the update: a read still open on this connection could not become a
        // write once another connection has written (SQLite answers "database is locked" at once).
        auto approval = TRY(db.prepare(
            "SELECT decision,expires_at FROM approvals WHERE approval_id=?1 AND plan_id=?2 AND session_id=?3 "
            "AND consumed_at IS NULL"));
        TRY(approval.bind(1, approval_id));
        TRY(approval.bind(2, plan_id));
        TRY(approval.bind(3, session_id));
        if (!TRY(approval.step()))
            return FirstHold{std::nullopt, approval_required()};
        decision = TRY(approval.column_text(0));
        expires_at = TRY(approval.column_int64(1));
    }
    if (decision != "approved" || expires_at < now)
        return FirstHold{std::nullopt, AgentMethodError::make("approval_stale", "agent.approval.stale", false)};

    auto consume = TRY(db.prepare(
        "UPDATE approvals SET consumed_at=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 "
        "AND consumed_at IS NULL"));
    TRY(consume.bind(1, now));
    TRY(consume.bind(2, approval_id));
    TRY(consume.bind(3, plan_id));
    TRY(consume.bind(4, session_id));
    TRY(consume.run());
    if (db.changes() == 0)
        return FirstHold{std::nullopt, approval_required()};
    return FirstHold{};
}

// After a refusal by the backend the approval may be submitted again while it lives.
void release_approval(AgentRuntime &runtime, const std::string &approval_id) {
    (void)runtime.database().with_locked([&](Database &db) -> Status {
        auto release =
            TRY(db.prepare("UPDATE approvals SET consumed_at=NULL WHERE approval_id=?1 AND consumed_at IS NOT NULL"));
        TRY(release.bind(1, approval_id));
        return release.run();
    });
}

}  // namespace

AgentResult<JsonRpcResponse> job_submit(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    std::string plan_id = text_or_empty(request.params, "plan_id");
    std::string approval_id = text_or_empty(request.params, "approval_id");
    std::string key = text_or_empty(request.params, "idempotency_key");
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes)
        return AgentMethodError::make("plan_invalid", "agent.job.idempotency_invalid", false);
    auto plan = AGENT_TRY(load_plan(runtime, session_id, plan_id));
    if (!plan)
        return AgentMethodError::make("plan_invalid", "agent.plan.not_found", false);

    auto first = runtime.database().with_locked([&](Database &db) {
        return check_and_consume(db, runtime.clock_now(), session_id, key, plan->digest, plan_id, approval_id);
    });
    if (first.is_error())
        return db_error();
    if (first->refusal)
        return *first->refusal;
    if (first->replayed_job)
        return JsonRpcResponse::make(
            request.id, Json{{"idempotent_replay", true}, {"job_id", *first->replayed_job}, {"status", "accepted"}});

    std::shared_ptr<JobBackend> backend = AGENT_TRY(backend_required(runtime));
    auto submitted = backend->submit(plan->request);
    if (submitted.is_error()) {
        release_approval(runtime, approval_id);
        return AgentMethodError::make("engine_unavailable", "agent.job.submit_failed", true);
    }
    const Json &job = *submitted;
    if (!job.is_object() || !job.contains("job_id") || !job["job_id"].is_string())
        return AgentMethodError::make("engine_unavailable", "agent.job.invalid_backend_response", true);
    std::string job_id = job["job_id"].get<std::string>();

    auto recorded = runtime.database().with_locked([&](Database &db) -> Status {
        auto insert = TRY(db.prepare(
            "INSERT INTO idempotency_keys(session_id,idempotency_key,request_digest,job_id,created_at) "
            "VALUES (?1,?2,?3,?4,?5)"));
        TRY(insert.bind(1, session_id));
        TRY(insert.bind(2, key));
        TRY(insert.bind(3, plan->digest));
        TRY(insert.bind(4, job_id));
        TRY(insert.bind(5, runtime.clock_now()));
        return insert.run();
    });
    if (recorded.is_error())
        return db_error();
    AGENT_TRY(remember_job(runtime, session_id, job_id));
    AGENT_TRY(runtime.audit(session_id, "converter.job.submit", job_id,
                            Json{{"digest", plan->digest}, {"plan_id", plan_id}}));
    Json status = job.contains("status") ? job["status"] : Json("queued");
    Json created_at = job.contains("created_at") ? job["created_at"] : Json(runtime.clock_now());
    return JsonRpcResponse::make(request.id, Json{{"created_at", created_at}, {"job_id", job_id}, {"status", status}});
}

}  // namespace vaxo
