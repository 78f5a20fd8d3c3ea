/*
 * Keeps the agent's plans, approvals, idempotency keys, job ownership and audit rows in SQLite
 * tables, and each public method runs its statements inside one read or one write callback of the
 * shared store, with the file-local helpers taking the Database that callback hands them. A
 * submission goes through three calls in order: hold_submission consumes the approval and reserves
 * the key with an empty job id, then record_submission fills that job id, or release_submission
 * drops the reservation and clears the approval's consumption. pending_approvals remembers an
 * empty answer in the shared NoneWaiting state, and approval_may_wait clears it after each write
 * that can add a waiting approval.
 */
#include "agent_api/methods/agent_records.h"

#include "agent_api/methods/agent_ids.h"
#include "core/time.h"

namespace vaxo {

namespace {

// Every statement is IF NOT EXISTS, so running the script on each open leaves existing tables and
// rows as they are. A table that already exists does not gain columns from it, which is why open
// also adds consumed_at and input_confinement on their own.
constexpr const char *kAgentSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversion_plans (
  plan_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  request_json TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  input_confinement TEXT
);
CREATE INDEX IF NOT EXISTS conversion_plans_session ON conversion_plans(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS approvals (
  approval_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  plan_id TEXT NOT NULL,
  plan_digest TEXT NOT NULL,
  decision TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  session_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  request_digest TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, idempotency_key)
);
CREATE TABLE IF NOT EXISTS agent_jobs (
  session_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(session_id, job_id)
);
CREATE TABLE IF NOT EXISTS audit_events (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  method TEXT NOT NULL,
  object_id TEXT,
  summary_json TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
)sql";

// Thirty days in seconds; together with the row limit below, it is applied once per open by
// trim_audit_trail.
constexpr int64_t kAuditRetentionSeconds = 2'592'000;
constexpr int64_t kAuditRetainedRows = 5000;
// A submission holds its key reserved for as long as the backend's submit takes (milliseconds); a
// reservation older than this was left by a host that ended in between.
constexpr int64_t kAbandonedReservationSeconds = 300;

// Only the newest approval of each plan counts, and it must be live. The newest is found in one
// pass over the table (a window over each plan's approvals), not by a lookup per approval. A plan
// stored before plans held their input is not offered: it could never be submitted.
constexpr const char *kPendingQuery =
    "SELECT a.plan_id,a.approval_id,a.created_at,a.expires_at,p.request_json FROM "
    "(SELECT plan_id,approval_id,created_at,expires_at,decision,consumed_at,rowid AS row_order,"
    "ROW_NUMBER() OVER (PARTITION BY plan_id ORDER BY created_at DESC, rowid DESC) AS newest FROM approvals) a "
    "JOIN conversion_plans p ON p.plan_id=a.plan_id "
    "WHERE a.newest=1 AND a.decision='pending' AND a.expires_at>=?1 AND a.consumed_at IS NULL "
    "AND p.input_confinement IS NOT NULL "
    "ORDER BY a.created_at DESC, a.row_order DESC LIMIT 50";

// Age first, then count. Each deletion stands alone: a failed prepare or bind skips that deletion
// silently, and a failed run is ignored, so opening never fails because of the trim.
void trim_audit_trail(Database &db) {
    if (auto by_age = db.prepare("DELETE FROM audit_events WHERE created_at<?1"); by_age.ok()) {
        if (by_age->bind(1, now() - kAuditRetentionSeconds).ok())
            ignore_failure(by_age->run(), "best effort: the next start trims what this one left");
    }
    // Works on ids, not on a row count: with a highest event_id of 12000 and 5000 retained, every
    // row with event_id at or below 7000 goes, and 7001..12000 stay. An empty table gives a NULL
    // bound, and nothing is deleted.
    if (auto by_count = db.prepare("DELETE FROM audit_events WHERE event_id <= (SELECT MAX(event_id) FROM audit_events) - ?1");
        by_count.ok()) {
        if (by_count->bind(1, kAuditRetainedRows).ok())
            ignore_failure(by_count->run(), "best effort: the next start trims what this one left");
    }
}

// Appends one audit row on the writer's connection, inside the write of the rows it describes.
Status write_audit_row(Database &db, const std::string &session_id, const std::string &method,
                       const std::optional<std::string> &object_id, const Json &summary) {
    // Its created_at comes from the process clock (unix_now), not from the RecordClock that plan
    // and approval rows are stamped with.
    auto insert = TRY(db.prepare(
        "INSERT INTO audit_events(session_id,method,object_id,summary_json,created_at) VALUES (?1,?2,?3,?4,?5)"));
    TRY(insert.bind(1, session_id));
    TRY(insert.bind(2, method));
    TRY(insert.bind(3, object_id));
    TRY(insert.bind(4, dump_compact(summary)));
    TRY(insert.bind(5, unix_now()));
    return insert.run();
}

// OR IGNORE keeps the first row of a repeated (session, job) pair, with its created_at and rowid,
// so owned_jobs lists a job at the place where it was first recorded.
Status write_job_owner(Database &db, const std::string &session_id, const std::string &job_id) {
    auto insert = TRY(db.prepare("INSERT OR IGNORE INTO agent_jobs(session_id,job_id,created_at) VALUES (?1,?2,?3)"));
    TRY(insert.bind(1, session_id));
    TRY(insert.bind(2, job_id));
    TRY(insert.bind(3, unix_now()));
    return insert.run();
}

// Matches on the session as well as the id, so another session's plan reads as none. A row whose
// text does not parse is an error, not none; a NULL confinement leaves plan.confinement empty.
Result<std::optional<StoredPlan>> read_plan(Database &db, const std::string &session_id, const std::string &plan_id) {
    auto query = TRY(db.prepare("SELECT request_json, request_digest, status, input_confinement FROM conversion_plans "
                                "WHERE plan_id=?1 AND session_id=?2"));
    TRY(query.bind(1, plan_id));
    TRY(query.bind(2, session_id));
    if (!TRY(query.step()))
        return std::optional<StoredPlan>();
    StoredPlan plan;
    auto parsed = try_parse_json(TRY(query.column_text(0)));
    if (!parsed)
        return make_error("stored plan request is not JSON");
    plan.request = std::move(*parsed);
    plan.digest = TRY(query.column_text(1));
    plan.status = TRY(query.column_text(2));
    if (!query.column_is_null(3)) {
        auto confinement = try_parse_json(TRY(query.column_text(3)));
        if (!confinement)
            return make_error("stored plan confinement is not JSON");
        plan.confinement = TRY(read_confinement(*confinement));
    }
    return std::optional<StoredPlan>(std::move(plan));
}

// Removes the key's reservation, if it still holds no job.
Status drop_reservation(Database &db, const std::string &session_id, const std::string &key) {
    // The job_id='' condition means a key that already names a job is never removed here, whether
    // the call comes from an abandoned reservation or from a release.
    auto drop = TRY(db.prepare("DELETE FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2 AND job_id=''"));
    TRY(drop.bind(1, session_id));
    TRY(drop.bind(2, key));
    return drop.run();
}

// A submission's first step on the writer's connection; a refusal or a replay writes nothing.
Result<SubmissionHold> check_and_consume(Database &db, int64_t now, const std::string &session_id,
                                         const std::string &key, const std::string &plan_id,
                                         const std::string &approval_id) {
    // Checks run in a fixed order: plan, key, plan version, approval. Every refusal returns before
    // the first statement that writes.
    SubmissionHold hold;
    hold.plan = TRY(read_plan(db, session_id, plan_id));
    if (!hold.plan) {
        hold.refusal = SubmissionRefusal::PlanNotFound;
        return hold;
    }
    const std::string &plan_digest = hold.plan->digest;
    bool drop_abandoned = false;
    {
        // The key's earlier row decides between a conflict, a replay, a submission still under way
        // and a reservation old enough to be taken over.
        auto recorded = TRY(db.prepare(
            "SELECT request_digest,job_id,created_at FROM idempotency_keys WHERE session_id=?1 AND idempotency_key=?2"));
        TRY(recorded.bind(1, session_id));
        TRY(recorded.bind(2, key));
        if (TRY(recorded.step())) {
            std::string job_id = TRY(recorded.column_text(1));
            // Only an unfilled reservation can be abandoned. Example: reserved at 1000, it is
            // abandoned at now 1301 (1300 < 1301) but still in progress at now 1300.
            const bool abandoned = job_id.empty() && TRY(recorded.column_int64(2)) + kAbandonedReservationSeconds < now;
            // Compared before abandonment is considered, so a key first used for another plan is
            // refused even when its reservation was abandoned.
            if (TRY(recorded.column_text(0)) != plan_digest) {
                hold.refusal = SubmissionRefusal::IdempotencyConflict;
                return hold;
            }
            // A replay answers the recorded job without looking at the approval, so it still works
            // after the approval was consumed or has expired.
            if (!abandoned) {
                if (job_id.empty())
                    hold.refusal = SubmissionRefusal::InProgress;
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
        hold.refusal = SubmissionRefusal::PlanAgain;
        return hold;
    }
    if (drop_abandoned) {
        // A reservation that outlived any submission (its host ended between the reservation and
        // the job's record) goes; its approval stays consumed, as a job may have come of it, so
        // the answer below is final instead of "in progress" for ever.
        TRY(drop_reservation(db, session_id, key));
    }

    // The lookup skips consumed approvals, so an approval that was already used reads as
    // ApprovalRequired, not as ApprovalStale.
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
            hold.refusal = SubmissionRefusal::ApprovalRequired;
            return hold;
        }
        decision = TRY(approval.column_text(0));
        expires_at = TRY(approval.column_int64(1));
    }
    // Pending and rejected decisions both count as stale. Expiry is inclusive: with expires_at
    // 1900, the approval is still usable at now 1900 and stale at 1901.
    if (decision != "approved" || expires_at < now) {
        hold.refusal = SubmissionRefusal::ApprovalStale;
        return hold;
    }

    // The UPDATE repeats the lookup's conditions; if it changes no row, the call answers
    // ApprovalRequired and reserves no key.
    auto consume = TRY(db.prepare(
        "UPDATE approvals SET consumed_at=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 "
        "AND consumed_at IS NULL"));
    TRY(consume.bind(1, now));
    TRY(consume.bind(2, approval_id));
    TRY(consume.bind(3, plan_id));
    TRY(consume.bind(4, session_id));
    TRY(consume.run());
    if (db.changes() == 0) {
        hold.refusal = SubmissionRefusal::ApprovalRequired;
        return hold;
    }
    // A plain INSERT under the (session, key) primary key. It is reached only when the key had no
    // row or its abandoned row was just dropped. The empty job_id is the reservation mark that
    // record_submission and drop_reservation match on.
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
    // The savepoint opens inside the store's write transaction, so ROLLBACK TO undoes only the
    // step's rows, and RELEASE then closes the savepoint without undoing the earlier rows. The
    // step's own status is returned either way.
    TRY(db.exec("SAVEPOINT submission_step"));
    Status done = step();
    if (done.is_error())
        ignore_failure(db.exec("ROLLBACK TO submission_step"), "the step's own failure is what is answered");
    ignore_failure(db.exec("RELEASE submission_step"), "a savepoint left open ends with its transaction");
    return done;
}

}  // namespace

// Schema, then columns, then trim, all in one synced write. On a file created by this schema both
// ALTERs fail, because the columns are already there.
Result<AgentRecords> AgentRecords::open(std::shared_ptr<StoreAccess> store) {
    TRY(store->write_synced([](Database &db) -> Status {
        TRY(db.exec(kAgentSchema));
        ignore_failure(db.exec("ALTER TABLE approvals ADD COLUMN consumed_at INTEGER"),
                       "the column may exist already; a damaged file fails its next use");
        // The object the plan's input was when the plan was made (input_confinement.h).
        ignore_failure(db.exec("ALTER TABLE conversion_plans ADD COLUMN input_confinement TEXT"),
                       "the column may exist already; a damaged file fails its next use");
        trim_audit_trail(db);
        return {};
    }));
    return AgentRecords(std::move(store));
}

Status AgentRecords::audit(const std::string &session_id, const std::string &method,
                           const std::optional<std::string> &object_id, const Json &summary) {
    // Lazy: an audit row of a step is told to nobody; it reaches the disk with the next synced write.
    return m_store->write(Durability::Lazy,
                          [&](Database &db) { return write_audit_row(db, session_id, method, object_id, summary); });
}

// The clock is read once inside the write, and that value stamps the plan's created_at and
// updated_at and is the base of the approval's expiry: created at 1000, the approval lives until
// 1900.
Status AgentRecords::create_plan(const NewPlan &plan, const RecordClock &clock) {
    Status written = m_store->write_synced([&](Database &db) -> Status {
        int64_t created_at = clock();
        auto row = TRY(db.prepare(
            "INSERT INTO conversion_plans(plan_id,session_id,request_json,request_digest,status,created_at,"
            "updated_at,input_confinement) VALUES (?1,?2,?3,?4,'previewed',?5,?5,?6)"));
        TRY(row.bind(1, plan.plan_id));
        TRY(row.bind(2, plan.session_id));
        TRY(row.bind(3, plan.request_json));
        TRY(row.bind(4, plan.digest));
        TRY(row.bind(5, created_at));
        TRY(row.bind(6, plan.confinement_json));
        TRY(row.run());
        auto approval = TRY(db.prepare(
            "INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at) "
            "VALUES (?1,?2,?3,?4,'pending',?5,?6)"));
        TRY(approval.bind(1, plan.approval_id));
        TRY(approval.bind(2, plan.session_id));
        TRY(approval.bind(3, plan.plan_id));
        TRY(approval.bind(4, plan.digest));
        TRY(approval.bind(5, created_at + kApprovalLifetimeSeconds));
        TRY(approval.bind(6, created_at));
        TRY(approval.run());
        return write_audit_row(db, plan.session_id, "converter.plan.create", plan.plan_id, plan.audit_summary);
    });
    // Called whether or not the write succeeded; after a failed write, this costs the next
    // pending_approvals one real read.
    approval_may_wait();
    return written;
}

// A read connection: it sees only committed writes and takes no part in the writer's transaction.
Result<std::optional<StoredPlan>> AgentRecords::plan(const std::string &session_id, const std::string &plan_id) {
    return m_store->read([&](Database &db) { return read_plan(db, session_id, plan_id); });
}

// A plan the session lacks returns early with nothing written and an empty preview. Otherwise the
// status is set back to previewed and updated_at is moved to the clock's time.
Result<PlanPreview> AgentRecords::preview_plan(const std::string &session_id, const std::string &plan_id,
                                               const RecordClock &clock) {
    PlanPreview preview;
    // Lazy: the plan itself was synced when made; a renewal lost with the power changes nothing told.
    TRY(m_store->write(Durability::Lazy, [&](Database &db) -> Status {
        preview.plan = TRY(read_plan(db, session_id, plan_id));
        if (!preview.plan)
            return {};
        auto update = TRY(db.prepare(
            "UPDATE conversion_plans SET status='previewed',updated_at=?2 WHERE plan_id=?1 AND session_id=?3"));
        TRY(update.bind(1, plan_id));
        TRY(update.bind(2, clock()));
        TRY(update.bind(3, session_id));
        TRY(update.run());
        // The newest approval whatever its state: a rejected, expired or consumed one is reported too.
        {
            auto query = TRY(db.prepare("SELECT approval_id FROM approvals WHERE plan_id=?1 AND session_id=?2 "
                                        "ORDER BY created_at DESC LIMIT 1"));
            TRY(query.bind(1, plan_id));
            TRY(query.bind(2, session_id));
            if (TRY(query.step()))
                preview.approval_id = TRY(query.column_text(0));
        }
        return write_audit_row(db, session_id, "converter.plan.preview", plan_id,
                               Json{{"status", preview.plan->status}});
    }));
    return preview;
}

// Zero changed rows covers a wrong id, another session, an approval already decided, expired or
// consumed; each answers false, and no audit row is written. A rejection is audited under the
// approve method with decision rejected.
Result<bool> AgentRecords::reject_approval(const std::string &session_id, const std::string &plan_id,
                                           const std::string &approval_id, const RecordClock &clock) {
    return m_store->write_synced([&](Database &db) -> Result<bool> {
        auto update = TRY(db.prepare(
            "UPDATE approvals SET decision=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 "
            "AND decision='pending' AND expires_at>=?5 AND consumed_at IS NULL"));
        TRY(update.bind(1, "rejected"));
        TRY(update.bind(2, approval_id));
        TRY(update.bind(3, plan_id));
        TRY(update.bind(4, session_id));
        TRY(update.bind(5, clock()));
        TRY(update.run());
        if (db.changes() == 0)
            return false;
        TRY(write_audit_row(db, session_id, "converter.plan.approve", plan_id, Json{{"decision", "rejected"}}));
        return true;
    });
}

// Counting additions, and not only clearing seen, lets pending_approvals detect an addition that
// happens while its own read is running.
void AgentRecords::approval_may_wait() {
    std::lock_guard lock(m_none_waiting->mutex);
    ++m_none_waiting->additions;
    m_none_waiting->seen.reset();
}

// The shortcut needs the same addition count, a clock that has not gone back, a store that is not
// poisoned and an unchanged stamp. Any of these failing leads to a real read.
Result<std::vector<PendingApproval>> AgentRecords::pending_approvals(int64_t now) {
    NoneWaiting &none = *m_none_waiting;
    uint64_t additions = 0;
    {
        std::lock_guard lock(none.mutex);
        additions = none.additions;
        if (none.seen && none.seen->additions == additions && now >= none.seen->now && !m_store->poisoned() &&
            m_store->stamp().unchanged_since(none.seen->stamp))
            return std::vector<PendingApproval>{};
    }
    // Taken before the read: a commit after it, which the read may not see, changes the next one.
    StoreStamp stamp = m_store->stamp();
    // Runs outside the mutex, so other callers and approval_may_wait are not held up by the
    // database.
    auto listed = read_pending_approvals(now);
    std::lock_guard lock(none.mutex);
    // An empty answer is remembered only if no addition came during the read. Example: the count
    // is 3 when the read begins and create_plan raises it to 4 meanwhile, so the empty result is
    // not kept and the next call reads again. A non-empty answer or a failure clears what was
    // remembered.
    if (listed.ok() && listed->empty() && stamp.settled() && none.additions == additions)
        none.seen = NoneWaiting::Seen{additions, stamp, now};
    else
        none.seen.reset();
    return listed;
}

// Failures of statements carry the connection's last error. A column of the wrong shape gets a
// fixed text, because its error is not a database error.
Result<std::vector<PendingApproval>> AgentRecords::read_pending_approvals(int64_t now) {
    return m_store->read([&](Database &db) -> Result<std::vector<PendingApproval>> {
        auto failed = [&] { return make_error("read pending approvals: " + db.last_error()); };
        auto query = db.prepare(kPendingQuery);
        if (query.is_error() || query->bind(1, now).is_error())
            return failed();
        std::vector<PendingApproval> items;
        for (;;) {
            auto row = query->step();
            if (row.is_error())
                return failed();
            if (!*row)
                break;
            auto plan_id = query->column_text(0);
            auto approval_id = query->column_text(1);
            auto created_at = query->column_int64(2);
            auto expires_at = query->column_int64(3);
            auto request_json = query->column_text(4);
            if (plan_id.is_error() || approval_id.is_error() || created_at.is_error() || expires_at.is_error() ||
                request_json.is_error())
                return make_error("read pending approvals: a row of an unexpected shape");
            items.push_back(PendingApproval{plan_id.release_value(), approval_id.release_value(), *created_at,
                                            *expires_at, request_json.release_value()});
        }
        return items;
    });
}

// Not limited to a session: the window decides on any plan's newest pending, live approval. The
// LEFT JOIN makes an approval whose plan row is missing read as unheld, so it too can only be
// turned down.
Result<std::string> AgentRecords::decide(const std::string &plan_id, const std::string &decision, int64_t now) {
    return m_store->write_synced([&](Database &db) -> Result<std::string> {
        auto query = db.prepare(
            "SELECT a.approval_id, p.input_confinement IS NULL FROM approvals a "
            "LEFT JOIN conversion_plans p ON p.plan_id=a.plan_id WHERE a.plan_id=?1 AND a.decision='pending' "
            "AND a.expires_at>=?2 AND a.consumed_at IS NULL ORDER BY a.created_at DESC, a.rowid DESC LIMIT 1");
        if (query.is_error())
            return make_error("read pending approval: " + db.last_error());
        if (query->bind(1, plan_id).is_error() || query->bind(2, now).is_error())
            return make_error("read pending approval: " + db.last_error());
        auto row = query->step();
        if (row.is_error())
            return make_error("read pending approval: " + db.last_error());
        if (!*row)
            return make_error(kNoPendingApproval);
        auto approval_id = query->column_text(0);
        if (approval_id.is_error())
            return in_context("read pending approval: ", approval_id.failure());
        auto unheld = query->column_int64(1);
        if (unheld.is_error())
            return in_context("read pending approval: ", unheld.failure());
        // Such a plan may still be turned down, never approved.
        if (*unheld != 0 && decision == "approved")
            return make_error(kPlanAgainText);
        // The look and the update are one write, so no other write comes between them; the look's
        // statement is finished before the update runs.
        query = make_error("finished");
        // Matches on the approval id alone and repeats the look's conditions, which inside this
        // one write still hold.
        auto update = db.prepare(
            "UPDATE approvals SET decision=?1 WHERE approval_id=?2 AND decision='pending' AND expires_at>=?3 "
            "AND consumed_at IS NULL");
        if (update.is_error())
            return make_error("record approval decision: " + db.last_error());
        if (update->bind(1, decision).is_error() || update->bind(2, *approval_id).is_error() ||
            update->bind(3, now).is_error() || update->run().is_error())
            return make_error("record approval decision: " + db.last_error());
        // Answered as kNoPendingApproval, the same as when the look found nothing.
        if (db.changes() == 0)
            return make_error(kNoPendingApproval);
        return approval_id.release_value();
    });
}

Result<SubmissionHold> AgentRecords::hold_submission(const std::string &session_id, const std::string &key,
                                                     const std::string &plan_id, const std::string &approval_id,
                                                     const RecordClock &clock) {
    // The reads happen inside the write: no other write comes between the check and the change.
    // Lazy: every way on from here ends in a synced write (the record or the release) before the
    // agent is answered, and that one takes this one to the disk with it.
    return m_store->write(Durability::Lazy, [&](Database &db) {
        // The clock is read once, and that single now is used for the abandonment test, the expiry
        // check and the times written.
        return check_and_consume(db, clock(), session_id, key, plan_id, approval_id);
    });
}

Status AgentRecords::release_submission(const std::string &session_id, const std::string &key,
                                        const std::optional<std::string> &approval_id) {
    // The reservation goes only while it is unfilled. The approval is matched by id alone and only
    // has its consumption cleared: its decision and expiry stay as they were, so it is usable
    // again only until it expires.
    Status written = m_store->write_synced([&](Database &db) -> Status {
        TRY(drop_reservation(db, session_id, key));
        if (!approval_id)
            return {};
        auto release = TRY(
            db.prepare("UPDATE approvals SET consumed_at=NULL WHERE approval_id=?1 AND consumed_at IS NOT NULL"));
        TRY(release.bind(1, *approval_id));
        return release.run();
    });
    approval_may_wait();
    return written;
}

// The fill matches only a reservation, so a key already filled, dropped as abandoned or released
// makes the whole write fail with the error text below.
Result<bool> AgentRecords::record_submission(const std::string &session_id, const std::string &key,
                                             const std::string &plan_id, const std::string &plan_digest,
                                             const std::string &job_id) {
    return m_store->write_synced([&](Database &db) -> Result<bool> {
        auto fill = TRY(db.prepare(
            "UPDATE idempotency_keys SET job_id=?3 WHERE session_id=?1 AND idempotency_key=?2 AND job_id=''"));
        TRY(fill.bind(1, session_id));
        TRY(fill.bind(2, key));
        TRY(fill.bind(3, job_id));
        TRY(fill.run());
        if (db.changes() == 0)
            return make_error("idempotency key is no longer reserved");
        TRY(write_job_owner(db, session_id, job_id));
        // The job's key and owner are written outside the savepoint, so a failed audit row undoes
        // only itself and the call answers false while the job's rows stand.
        return within_savepoint(db, [&] {
                   return write_audit_row(db, session_id, "converter.job.submit", job_id,
                                          Json{{"digest", plan_digest}, {"plan_id", plan_id}});
               })
            .ok();
    });
}

Status AgentRecords::remember_job(const std::string &session_id, const std::string &job_id) {
    return m_store->write_synced([&](Database &db) { return write_job_owner(db, session_id, job_id); });
}

// step() answers true when a row exists, which is exactly ownership.
Result<bool> AgentRecords::owns_job(const std::string &session_id, const std::string &job_id) {
    return m_store->read([&](Database &db) -> Result<bool> {
        auto query = TRY(db.prepare("SELECT 1 FROM agent_jobs WHERE session_id=?1 AND job_id=?2"));
        TRY(query.bind(1, session_id));
        TRY(query.bind(2, job_id));
        return query.step();
    });
}

// rowid gives the pages: with rows 7, 5 and 3 and a count of 2, before=NULL answers 7 and 5, then
// before=5 answers 3.
Result<std::vector<OwnedJob>> AgentRecords::owned_jobs(const std::string &session_id, std::optional<int64_t> before,
                                                       int64_t count) {
    return m_store->read([&](Database &db) -> Result<std::vector<OwnedJob>> {
        auto query = TRY(db.prepare("SELECT rowid, job_id FROM agent_jobs\n"
                                    "                 WHERE session_id=?1 AND (?2 IS NULL OR rowid < ?2)\n"
                                    "                 ORDER BY rowid DESC LIMIT ?3"));
        TRY(query.bind(1, session_id));
        TRY(query.bind(2, before));
        TRY(query.bind(3, count));
        std::vector<OwnedJob> found;
        while (TRY(query.step()))
            found.push_back(OwnedJob{TRY(query.column_int64(0)), TRY(query.column_text(1))});
        return found;
    });
}

}  // namespace vaxo
