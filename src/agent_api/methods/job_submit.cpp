// converter.job.submit: an approved plan becomes exactly one job per idempotency key. The agent's
// own rows take two write transactions around the backend's submit, which runs with no runtime
// lock held: the first reads the plan, checks the key and the approval, consumes the approval and
// reserves the key (an empty job id), so one approval and one key each yield at most one call to
// the backend, and a crash after it cannot give them a second job; the second fills the key's job
// id, then writes the job's owner and the audit row. A job whose owner cannot be written is
// cancelled, and its key and approval are released: no job exists that no session can see.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"
#include "agent_api/methods/scope_paths.h"

namespace vaxo {

namespace {

constexpr size_t kMaxIdempotencyKeyBytes = 256;
// A submission holds its key reserved for as long as the backend's submit takes (milliseconds); a
// reservation older than this was left by a host that ended in between.
constexpr int64_t kAbandonedReservationSeconds = 300;

// What the first transaction found.
struct FirstHold {
    std::optional<StoredPlan> plan;            // the session's plan of that id
    std::optional<std::string> replayed_job;  // the recorded job of a replay
    std::optional<AgentMethodError> refusal;   // an answer of the agent's own making
};

AgentMethodError approval_required() {
    return AgentMethodError::make("approval_required", "agent.approval.required", false);
}

// Removes the key's reservation, if it still holds no job.
Status drop_reservation(Database &db, const std::string &session_id, const std::string &key) {
    auto drop = TRY(db.prepare("DELETE FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2 AND job_id=''"));
    TRY(drop.bind(1, session_id));
    TRY(drop.bind(2, key));
    return drop.run();
}

// Runs inside the first transaction; a refusal or a replay writes nothing.
Result<FirstHold> check_and_consume(Database &db, int64_t now, const std::string &session_id,
                                    const std::string &key, const std::string &plan_id,
                                    const std::string &approval_id) {
    FirstHold hold;
    hold.plan = TRY(read_plan(db, session_id, plan_id));
    if (!hold.plan) {
        hold.refusal = AgentMethodError::make("plan_invalid", "agent.plan.not_found", false);
        return hold;
    }
    const std::string &plan_digest = hold.plan->digest;
    bool drop_abandoned = false;
    {
        auto recorded = TRY(db.prepare(
            "SELECT request_digest,job_id,created_at FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2"));
        TRY(recorded.bind(1, session_id));
        TRY(recorded.bind(2, key));
        if (TRY(recorded.step())) {
            std::string job_id = TRY(recorded.column_text(1));
            const bool abandoned = job_id.empty() && TRY(recorded.column_int64(2)) + kAbandonedReservationSeconds < now;
            if (TRY(recorded.column_text(0)) != plan_digest) {
                hold.refusal = AgentMethodError::make("idempotency_conflict", "agent.job.idempotency_conflict", false);
                return hold;
            }
            if (!abandoned) {
                if (job_id.empty())
                    hold.refusal = AgentMethodError::make("engine_unavailable", "agent.job.submit_in_progress", true);
                else
                    hold.replayed_job = std::move(job_id);
                return hold;
            }
            drop_abandoned = true;
        }
    }
    // A plan stored before plans held their input to the object approved cannot be held to it
    // now: it is refused before its approval is touched, and the agent is told to plan again.
    if (!hold.plan->confinement) {
        hold.refusal = AgentMethodError::make("plan_invalid", kPlanAgainKey, false);
        return hold;
    }
    if (drop_abandoned) {
        // A reservation that outlived any submission (its host ended between the reservation and
        // the job's record) goes; its approval stays consumed, as a job may have come of it, so
        // the answer below is final instead of "in progress" for ever.
        TRY(drop_reservation(db, session_id, key));
    }

    std::string decision;
    int64_t expires_at = 0;
    {
        auto approval = TRY(db.prepare(
            "SELECT decision,expires_at FROM approvals WHERE approval_id=?1 AND plan_id=?2 AND session_id=?3 "
            "AND consumed_at IS NULL"));
        TRY(approval.bind(1, approval_id));
        TRY(approval.bind(2, plan_id));
        TRY(approval.bind(3, session_id));
        if (!TRY(approval.step())) {
            hold.refusal = approval_required();
            return hold;
        }
        decision = TRY(approval.column_text(0));
        expires_at = TRY(approval.column_int64(1));
    }
    if (decision != "approved" || expires_at < now) {
        hold.refusal = AgentMethodError::make("approval_stale", "agent.approval.stale", false);
        return hold;
    }

    auto consume = TRY(db.prepare(
        "UPDATE approvals SET consumed_at=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 "
        "AND consumed_at IS NULL"));
    TRY(consume.bind(1, now));
    TRY(consume.bind(2, approval_id));
    TRY(consume.bind(3, plan_id));
    TRY(consume.bind(4, session_id));
    TRY(consume.run());
    if (db.changes() == 0) {
        hold.refusal = approval_required();
        return hold;
    }
    auto reserve = TRY(db.prepare(
        "INSERT INTO idempotency_keys(session_id,idempotency_key,request_digest,job_id,created_at) "
        "VALUES (?1,?2,?3,'',?4)"));
    TRY(reserve.bind(1, session_id));
    TRY(reserve.bind(2, key));
    TRY(reserve.bind(3, plan_digest));
    TRY(reserve.bind(4, now));
    TRY(reserve.run());
    return hold;
}

// Runs `step` so that its failure undoes only its own rows; whatever was written before it stays
// in the enclosing transaction.
template <typename Fn>
Status within_savepoint(Database &db, Fn &&step) {
    TRY(db.exec("SAVEPOINT submission_step"));
    Status done = step();
    if (done.is_error())
        ignore_failure(db.exec("ROLLBACK TO submission_step"), "the step's own failure is what is answered");
    ignore_failure(db.exec("RELEASE submission_step"), "a savepoint left open ends with its transaction");
    return done;
}

// The key's job id, the job's owner and the audit row of an accepted submission, in one commit.
// A failed audit row is undone alone and reported in `later_failure`: the job and its owner exist,
// and a retry with the same key must answer it.
Status record_submission(Database &db, const std::string &session_id, const std::string &key,
                         const std::string &plan_id, const std::string &plan_digest, const std::string &job_id,
                         bool &later_failure) {
    auto fill = TRY(db.prepare(
        "UPDATE idempotency_keys SET job_id=?3 WHERE session_id=?1 AND idempotency_key=?2 AND job_id=''"));
    TRY(fill.bind(1, session_id));
    TRY(fill.bind(2, key));
    TRY(fill.bind(3, job_id));
    TRY(fill.run());
    if (db.changes() == 0)
        return make_error("idempotency key is no longer reserved");
    TRY(write_job_owner(db, session_id, job_id));
    if (within_savepoint(db, [&] {
            return write_audit_row(db, session_id, "converter.job.submit", job_id,
                                   Json{{"digest", plan_digest}, {"plan_id", plan_id}});
        }).is_error())
        later_failure = true;
    return {};
}

// When no job came of a submission, its key reservation goes and its approval may be submitted
// again while it lives.
void release_reservation(AgentRuntime &runtime, const std::string &session_id, const std::string &key,
                         const std::optional<std::string> &approval_id) {
    ignore_failure(runtime.database().write_synced([&](Database &db) -> Status {
        TRY(drop_reservation(db, session_id, key));
        if (!approval_id)
            return {};
        auto release = TRY(
            db.prepare("UPDATE approvals SET consumed_at=NULL WHERE approval_id=?1 AND consumed_at IS NOT NULL"));
        TRY(release.bind(1, *approval_id));
        return release.run();
    }), "a reservation left here is dropped as one an ended host left");
}

}  // namespace

AgentResult<JsonRpcResponse> job_submit(AgentRuntime &runtime, const JsonRpcRequest &request,
                                        const std::string &session_id, int64_t) {
    std::string plan_id = text_or_empty(request.params, "plan_id");
    std::string approval_id = text_or_empty(request.params, "approval_id");
    std::string key = text_or_empty(request.params, "idempotency_key");
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes)
        return AgentMethodError::make("plan_invalid", "agent.job.idempotency_invalid", false);
    // The reads happen inside the write: no other write comes between the check and the change.
    // Lazy: every way on from here ends in a synced write (the record or the release) before the
    // agent is answered, and that one takes this one to the disk with it.
    FirstHold first;
    auto checked = runtime.database().write(Durability::Lazy, [&](Database &db) -> Status {
        first = TRY(check_and_consume(db, runtime.clock_now(), session_id, key, plan_id, approval_id));
        return {};
    });
    if (checked.is_error())
        return db_error();
    if (first.refusal)
        return *first.refusal;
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

    bool later_failure = false;
    auto recorded = runtime.database().write_synced([&](Database &db) -> Status {
        return record_submission(db, session_id, key, plan_id, plan.digest, job_id, later_failure);
    });
    if (recorded.is_error()) {
        // A job no session owns could be neither seen nor cancelled by any agent.
        ignore_failure(backend->cancel(job_id), "the submission's failure is answered; the job is cancelled as far as it can be");
        release_reservation(runtime, session_id, key, approval_id);
        return db_error();
    }
    if (later_failure)
        return db_error();
    Json status = job.contains("status") ? job["status"] : Json("queued");
    Json created_at = job.contains("created_at") ? job["created_at"] : Json(runtime.clock_now());
    return JsonRpcResponse::make(request.id, Json{{"created_at", created_at}, {"job_id", job_id}, {"status", status}});
}

}  // namespace vaxo
