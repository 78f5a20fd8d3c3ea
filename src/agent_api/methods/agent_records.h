#pragma once
// The agent's records in the store it shares with the job records: its plans and their approvals,
// the idempotency keys of its submissions, which session owns which job, and the audit trail.
// Every statement on those tables is here, behind calls named for what they do. Each call is one
// read on a read connection or one write of the store's writer, synced when someone is told of it
// (group_commit.h says which and why). Failures are the store's texts: the methods answer the
// agent's own error for them, the window's commands the text.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "jobs/input_confinement.h"
#include "store/store_access.h"

namespace vaxo {

inline constexpr int64_t kApprovalLifetimeSeconds = 900;

// A plan stored before plans held their input to the object found when they were made can be
// neither approved nor submitted: the agent is told to create it again.
inline constexpr const char *kPlanAgainKey = "agent.plan.create_again";
inline constexpr const char *kPlanAgainText = "that plan was made by an earlier version and cannot be approved; the agent must create it again";
// The window's decision on a plan whose approval is gone (decided, expired, consumed) or never was.
inline constexpr const char *kNoPendingApproval = "no pending approval for that plan";

// A stored plan as its session reads it.
struct StoredPlan {
    Json request;
    std::string digest;
    std::string status;
    // The object its input was when the plan was made; none for a plan made before that was kept.
    std::optional<InputConfinement> confinement;
};

// A new plan with its one approval, pending; the audit row's summary describes it.
struct NewPlan {
    std::string plan_id;
    std::string approval_id;
    std::string session_id;
    std::string request_json;
    std::string digest;
    std::string confinement_json;
    Json audit_summary;
};

// A plan's preview: the plan (none when the session has no plan of that id) and its newest
// approval whatever its state (none when it has none).
struct PlanPreview {
    std::optional<StoredPlan> plan;
    std::optional<std::string> approval_id;
};

// A plan waiting for the user, as the window lists it.
struct PendingApproval {
    std::string plan_id;
    std::string approval_id;
    int64_t created_at = 0;
    int64_t expires_at = 0;
    std::string request_json;
};

// Why a submission's first step writes nothing.
enum class SubmissionRefusal {
    PlanNotFound,         // the session has no plan of that id
    IdempotencyConflict,  // the key was used for another plan
    InProgress,           // the key is reserved by a submission under way
    PlanAgain,            // the plan is of an earlier version (kPlanAgainKey)
    ApprovalRequired,     // no unconsumed approval of that id for the plan
    ApprovalStale,        // the approval is not approved, or has expired
};

// What a submission's first step found: the plan, and either the job of an earlier submission
// with the same key (a replay), or a refusal, or (neither) the approval consumed and the key
// reserved for this one.
struct SubmissionHold {
    std::optional<StoredPlan> plan;
    std::optional<std::string> replayed_job;
    std::optional<SubmissionRefusal> refusal;
};

// One job a session submitted, with its place in the session's list.
struct OwnedJob {
    int64_t row = 0;
    std::string job_id;
};

// What plans, approvals and submissions read the time from (whole Unix seconds), inside the write
// that uses it: the runtime's clock.
using RecordClock = std::function<int64_t()>;

class AgentRecords {
public:
    // Creates the tables (and the columns later versions added) in the store, and trims the audit
    // trail.
    static Result<AgentRecords> open(std::shared_ptr<StoreAccess> store);

    // One row of the audit trail, as a write of its own.
    Status audit(const std::string &session_id, const std::string &method, const std::optional<std::string> &object_id,
                 const Json &summary);

    // The plan, its approval and the audit row in one write: no reader sees the plan before its
    // approval exists, a failure leaves none of them.
    Status create_plan(const NewPlan &plan, const RecordClock &clock);
    // The session's plan of that id, none when it has none.
    Result<std::optional<StoredPlan>> plan(const std::string &session_id, const std::string &plan_id);
    // The read, the preview's renewal and its audit row in one write; nothing is written for a plan
    // the session does not have.
    Result<PlanPreview> preview_plan(const std::string &session_id, const std::string &plan_id,
                                     const RecordClock &clock);
    // The agent's rejection of its own pending, live approval, with its audit row; whether there
    // was one to reject.
    Result<bool> reject_approval(const std::string &session_id, const std::string &plan_id,
                                 const std::string &approval_id, const RecordClock &clock);

    // The newest live, pending approval of each plan that can still be submitted, newest first, at
    // most 50. The window asks every few seconds, mostly to hear there is none: once a read found
    // none, the answer stays none without a read for as long as nothing was committed to the store
    // since by any process (its files tell: StoreStamp), no plan was made or released here, and
    // `now` has not gone back (an approval expired may be live again by an earlier clock).
    Result<std::vector<PendingApproval>> pending_approvals(int64_t now);
    // The user's decision on the plan's newest pending approval, the look and the change as one
    // write; the approval's id. Fails with kNoPendingApproval, or kPlanAgainText for an approval of
    // a plan of an earlier version.
    Result<std::string> decide(const std::string &plan_id, const std::string &decision, int64_t now);

    // A submission's first step, one write: the plan read, the key and the approval checked, the
    // approval consumed and the key reserved (an empty job id), so that one approval and one key
    // each yield at most one job.
    Result<SubmissionHold> hold_submission(const std::string &session_id, const std::string &key,
                                           const std::string &plan_id, const std::string &approval_id,
                                           const RecordClock &clock);
    // When no job came of it: the key's reservation goes, and the approval (when given) may be
    // submitted again while it lives.
    Status release_submission(const std::string &session_id, const std::string &key,
                              const std::optional<std::string> &approval_id);
    // An accepted submission's key, its job's owner and its audit row in one write. A failed audit
    // row is undone alone: the answer is then false (the job and its owner stand, and a retry with
    // the same key must answer them).
    Result<bool> record_submission(const std::string &session_id, const std::string &key, const std::string &plan_id,
                                   const std::string &plan_digest, const std::string &job_id);

    // Records that the session submitted the job; a pair recorded already is left as it is.
    Status remember_job(const std::string &session_id, const std::string &job_id);
    // Whether the session submitted the job.
    Result<bool> owns_job(const std::string &session_id, const std::string &job_id);
    // The session's jobs below `before` (from the newest when none), newest first, at most `count`.
    Result<std::vector<OwnedJob>> owned_jobs(const std::string &session_id, std::optional<int64_t> before,
                                             int64_t count);

private:
    // The last read that found no pending approval, while nothing may have added one since.
    struct NoneWaiting {
        std::mutex mutex;
        uint64_t additions = 0;  // plans made or released in this process
        struct Seen {
            uint64_t additions;
            StoreStamp stamp;  // taken before the read
            int64_t now;
        };
        std::optional<Seen> seen;
    };

    explicit AgentRecords(std::shared_ptr<StoreAccess> store)
        : m_store(std::move(store)), m_none_waiting(std::make_unique<NoneWaiting>()) {}
    // Called after each write that may make an approval pending.
    void approval_may_wait();
    Result<std::vector<PendingApproval>> read_pending_approvals(int64_t now);

    std::shared_ptr<StoreAccess> m_store;
    std::unique_ptr<NoneWaiting> m_none_waiting;
};

}  // namespace vaxo
