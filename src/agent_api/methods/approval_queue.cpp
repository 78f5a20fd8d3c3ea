// The user's side of approvals: the plans that wait for a decision, listed with file names only,
// and the decision itself. Failures are plain texts for the window.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

constexpr const char *kNoPendingApproval = "no pending approval for that plan";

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

Json member_or_null(const Json &request, const char *key) {
    const Json *value = param(request, key);
    return value ? *value : Json(nullptr);
}

Json name_of(const Json &request, const char *key) {
    const std::string *text = text_param(request, key);
    return text ? file_name_of(*text) : Json(nullptr);
}

}  // namespace

Result<std::vector<Json>> AgentRuntime::pending_approvals() {
    int64_t now = clock_now();
    auto listed = m_db->read([&](Database &db) -> Result<std::vector<Json>> {
        auto failed = [&] { return make_error("read pending approvals: " + db.last_error()); };
        auto query = db.prepare(kPendingQuery);
        if (query.is_error() || query->bind(1, now).is_error())
            return failed();
        std::vector<Json> items;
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
            // A request that does not parse lists as an empty one: formats and names null.
            Json request = try_parse_json(*request_json).value_or(Json::object());
            items.push_back(Json{{"approval_id", *approval_id},
                                 {"created_at", *created_at},
                                 {"dst_format", member_or_null(request, "to")},
                                 {"expires_at", *expires_at},
                                 {"input_name", name_of(request, "input")},
                                 {"output_name", name_of(request, "output")},
                                 {"plan_id", *plan_id},
                                 {"src_format", member_or_null(request, "format")}});
        }
        return items;
    });
    if (listed.is_error())
        return make_error(listed.error());
    return listed.release_value();
}

Result<Json> AgentRuntime::decide_plan(const std::string &plan_id, const std::string &decision, int64_t now) {
    if (decision != "approved" && decision != "rejected")
        return make_error("invalid decision");
    auto decided = m_db->write_synced([&](Database &db) -> Result<std::string> {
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
            return make_error("read pending approval: " + approval_id.error());
        auto unheld = query->column_int64(1);
        if (unheld.is_error())
            return make_error("read pending approval: " + unheld.error());
        // Such a plan may still be turned down, never approved.
        if (*unheld != 0 && decision == "approved")
            return make_error(kPlanAgainText);
        // The look and the update are one write, so no other write comes between them; the look's
        // statement is finished before the update runs.
        query = make_error("finished");
        auto update = db.prepare(
            "UPDATE approvals SET decision=?1 WHERE approval_id=?2 AND decision='pending' AND expires_at>=?3 "
            "AND consumed_at IS NULL");
        if (update.is_error())
            return make_error("record approval decision: " + db.last_error());
        if (update->bind(1, decision).is_error() || update->bind(2, *approval_id).is_error() ||
            update->bind(3, now).is_error() || update->run().is_error())
            return make_error("record approval decision: " + db.last_error());
        if (db.changes() == 0)
            return make_error(kNoPendingApproval);
        return approval_id.release_value();
    });
    if (decided.is_error())
        return make_error(decided.error());
    // The decision stands even when its audit row cannot be written.
    ignore_failure(audit("host", "converter.plan.decide", plan_id, Json{{"approval_id", *decided}, {"decision", decision}}), "the decision stands even when its audit row cannot be written");
    return Json{{"approval_id", *decided}, {"decision", decision}, {"plan_id", plan_id}};
}

}  // namespace vaxo
