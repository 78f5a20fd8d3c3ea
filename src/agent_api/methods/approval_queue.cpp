// The user's side of approvals: the plans that wait for a decision, listed with file names only,
// and the decision itself. Failures are plain texts for the window.
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/plan_methods.h"

namespace vaxo {

namespace {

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
    auto listed = m_records.pending_approvals(clock_now());
    if (listed.is_error())
        return listed.failure();
    std::vector<Json> items;
    for (const PendingApproval &pending : listed.value()) {
        // A request that does not parse lists as an empty one: formats and names null.
        Json request = try_parse_json(pending.request_json).value_or(Json::object());
        items.push_back(Json{{"approval_id", pending.approval_id},
                             {"created_at", pending.created_at},
                             {"dst_format", member_or_null(request, "to")},
                             {"expires_at", pending.expires_at},
                             {"input_name", name_of(request, "input")},
                             {"output_name", name_of(request, "output")},
                             {"plan_id", pending.plan_id},
                             {"src_format", member_or_null(request, "format")}});
    }
    return items;
}

Result<Json> AgentRuntime::decide_plan(const std::string &plan_id, const std::string &decision, int64_t now) {
    if (decision != "approved" && decision != "rejected")
        return make_error("invalid decision");
    auto decided = m_records.decide(plan_id, decision, now);
    if (decided.is_error())
        return decided.failure();
    // The decision stands even when its audit row cannot be written.
    ignore_failure(audit("host", "converter.plan.decide", plan_id, Json{{"approval_id", *decided}, {"decision", decision}}), "the decision stands even when its audit row cannot be written");
    return Json{{"approval_id", *decided}, {"decision", decision}, {"plan_id", plan_id}};
}

}  // namespace vaxo
