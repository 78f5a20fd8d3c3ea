// converter.plan.create, .preview and .approve, and the plan reader that submission shares. A plan
// is one conversion request inside the agent's scopes, stored with its digest and exactly one
// approval that starts pending; only the user approves it (approval_queue.cpp).
#include "agent_api/methods/plan_methods.h"

#include "agent_api/methods/agent_ids.h"
#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/job_ownership.h"
#include "agent_api/methods/method_params.h"
#include "agent_api/methods/scope_paths.h"
#include "core/utf8.h"

namespace vaxo {

namespace {

AgentMethodError direction_unavailable() {
    return AgentMethodError::make("capability_unavailable", "agent.plan.direction_unavailable", false);
}
AgentMethodError plan_not_found() { return AgentMethodError::make("plan_invalid", "agent.plan.not_found", false); }

bool usable_status(const Json &status) {
    if (!status.is_string())
        return false;
    const auto &text = status.get_ref<const std::string &>();
    return text == "released" || text == "validated" || text == "implemented";
}

// Whether the engine's manifest lists source → target as usable. The manifest's own values are
// compared as written.
bool offers_direction(const Json &manifest, const std::string &source, const std::string &target) {
    if (source.empty())
        return false;
    static const Json::json_pointer kDirections("/metadata/capability_directions");
    if (!manifest.contains(kDirections))
        return false;
    const Json &directions = manifest.at(kDirections);
    if (!directions.is_array())
        return false;
    for (const Json &entry : directions) {
        if (!entry.is_object())
            continue;
        auto equals = [&](const char *key, const std::string &want) {
            auto found = entry.find(key);
            return found != entry.end() && found->is_string() && found->get_ref<const std::string &>() == want;
        };
        auto status = entry.find("status");
        if (equals("source", source) && equals("target", target) && status != entry.end() && usable_status(*status))
            return true;
    }
    return false;
}

// The file name of a stored path member; null when it is not a string or has no final name.
Json name_of_member(const Json &request, const char *key) {
    const std::string *text = text_param(request, key);
    return text ? file_name_of(*text) : Json(nullptr);
}

}  // namespace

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

AgentResult<std::optional<StoredPlan>> load_plan(AgentRuntime &runtime, const std::string &session_id,
                                                 const std::string &plan_id) {
    auto loaded = runtime.database().read([&](Database &db) { return read_plan(db, session_id, plan_id); });
    if (loaded.is_error())
        return db_error();
    return loaded.release_value();
}

AgentResult<JsonRpcResponse> plan_create(AgentRuntime &runtime, const JsonRpcRequest &request,
                                         const std::string &session_id, int64_t now) {
    const Json &params = request.params;
    std::string source = ascii_lower(text_or_empty(params, "src_format"));
    const std::string *dst = text_param(params, "dst_format");
    if (!dst || dst->empty())
        return direction_unavailable();
    std::string target = ascii_lower(*dst);
    if (!offers_direction(runtime.context().manifest, source, target))
        return direction_unavailable();
    const std::string *input_scope = text_param(params, "input_scope_id");
    if (!input_scope)
        return AgentMethodError::make("scope_denied", "agent.scope.input_missing", false);
    const std::string *output_scope = text_param(params, "output_scope_id");
    if (!output_scope)
        return AgentMethodError::make("scope_denied", "agent.scope.output_missing", false);
    std::string input = TRY(resolve_scope_path(runtime, *input_scope, text_or_empty(params, "input"), false, now));
    std::string output =
        TRY(resolve_scope_path(runtime, *output_scope, text_or_empty(params, "output"), true, now));
    // The job's request is JSON text: a path that is not UTF-8 could only be stored converted,
    // and the converted path names another place (a new sibling folder, say).
    if (!is_valid_utf8(input))
        return AgentMethodError::make("scope_denied", "agent.input.path_not_utf8", false);
    if (!is_valid_utf8(output))
        return AgentMethodError::make("scope_denied", "agent.output.path_not_utf8", false);
    // The object approved is the one found now beneath the granted folder; the job reads only it.
    std::string confinement = dump_compact(confinement_to_json(TRY(confine_in_scope(runtime, *input_scope, input))));

    // A failing random source fails the plan: identifiers are never drawn from a counter alone.
    auto plan_id = runtime.new_opaque_id("plan");
    auto approval_id = runtime.new_opaque_id("approval");
    if (plan_id.is_error() || approval_id.is_error())
        return db_error();

    const Json *overwrite = param(params, "overwrite");
    const Json *plan_params = param(params, "params");
    Json plan_request{{"format", source},
                      {"input", input},
                      {"output", output},
                      {"overwrite", overwrite && overwrite->is_boolean() && overwrite->get<bool>()},
                      {"params", plan_params ? *plan_params : Json(nullptr)},
                      {"to", target}};
    std::string request_text = dump_compact(plan_request);
    std::string plan_digest = digest(plan_request);

    // The plan, its approval and the audit row in one transaction: no reader sees the plan before
    // its approval exists, a failure leaves none of them, and the disk syncs once.
    auto stored = runtime.database().write_synced([&](Database &db) -> Status {
        int64_t created_at = runtime.clock_now();
        auto plan = TRY(db.prepare(
            "INSERT INTO conversion_plans(plan_id,session_id,request_json,request_digest,status,created_at,"
            "updated_at,input_confinement) VALUES (?1,?2,?3,?4,'previewed',?5,?5,?6)"));
        TRY(plan.bind(1, *plan_id));
        TRY(plan.bind(2, session_id));
        TRY(plan.bind(3, request_text));
        TRY(plan.bind(4, plan_digest));
        TRY(plan.bind(5, created_at));
        TRY(plan.bind(6, confinement));
        TRY(plan.run());
        auto approval = TRY(db.prepare(
            "INSERT INTO approvals(approval_id,session_id,plan_id,plan_digest,decision,expires_at,created_at) "
            "VALUES (?1,?2,?3,?4,'pending',?5,?6)"));
        TRY(approval.bind(1, *approval_id));
        TRY(approval.bind(2, session_id));
        TRY(approval.bind(3, *plan_id));
        TRY(approval.bind(4, plan_digest));
        TRY(approval.bind(5, created_at + kApprovalLifetimeSeconds));
        TRY(approval.bind(6, created_at));
        TRY(approval.run());
        return write_audit_row(db, session_id, "converter.plan.create", *plan_id,
                               Json{{"digest", plan_digest}, {"source", source}, {"target", target}});
    });
    if (stored.is_error())
        return db_error();
    return JsonRpcResponse::make(request.id, Json{{"approval_id", *approval_id},
                                                  {"input_name", file_name_of(input)},
                                                  {"output_name", file_name_of(output)},
                                                  {"plan_digest", plan_digest},
                                                  {"plan_id", *plan_id},
                                                  {"requires_approval", true},
                                                  {"status", "previewed"}});
}

AgentResult<JsonRpcResponse> plan_preview(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t) {
    std::string plan_id = text_or_empty(request.params, "plan_id");
    // The read, the renewal and the audit row in one transaction (nothing is written for a plan
    // this session does not have).
    std::optional<StoredPlan> plan;
    Json approval_id;
    // Lazy: the plan itself was synced when made; a renewal lost with the power changes nothing told.
    auto previewed = runtime.database().write(Durability::Lazy, [&](Database &db) -> Status {
        plan = TRY(read_plan(db, session_id, plan_id));
        if (!plan)
            return {};
        auto update = TRY(db.prepare(
            "UPDATE conversion_plans SET status='previewed',updated_at=?2 WHERE plan_id=?1 AND session_id=?3"));
        TRY(update.bind(1, plan_id));
        TRY(update.bind(2, runtime.clock_now()));
        TRY(update.bind(3, session_id));
        TRY(update.run());
        // The newest approval whatever its state: a rejected, expired or consumed one is reported too.
        {
            auto query = TRY(db.prepare("SELECT approval_id FROM approvals WHERE plan_id=?1 AND session_id=?2 "
                                        "ORDER BY created_at DESC LIMIT 1"));
            TRY(query.bind(1, plan_id));
            TRY(query.bind(2, session_id));
            approval_id = TRY(query.step()) ? Json(TRY(query.column_text(0))) : Json(nullptr);
        }
        return write_audit_row(db, session_id, "converter.plan.preview", plan_id, Json{{"status", plan->status}});
    });
    if (previewed.is_error())
        return db_error();
    if (!plan)
        return plan_not_found();
    return JsonRpcResponse::make(request.id, Json{{"approval_id", approval_id},
                                                  {"input_name", name_of_member(plan->request, "input")},
                                                  {"output_name", name_of_member(plan->request, "output")},
                                                  {"plan_digest", plan->digest},
                                                  {"plan_id", plan_id},
                                                  {"status", "previewed"}});
}

AgentResult<JsonRpcResponse> plan_approve(AgentRuntime &runtime, const JsonRpcRequest &request,
                                          const std::string &session_id, int64_t) {
    std::string plan_id = text_or_empty(request.params, "plan_id");
    std::string approval_id = text_or_empty(request.params, "approval_id");
    // Only the user approves, in the window; the agent may only reject its own plan.
    const std::string *decision = text_param(request.params, "decision");
    if (decision && *decision == "approved")
        return AgentMethodError::make("approval_required", "agent.approval.host_required", false);
    if (!decision || *decision != "rejected")
        return AgentMethodError::make("plan_invalid", "agent.approval.decision_invalid", false);
    // The rejection and its audit row in one transaction.
    int64_t changed = 0;
    auto rejected = runtime.database().write_synced([&](Database &db) -> Status {
        auto update = TRY(db.prepare(
            "UPDATE approvals SET decision=?1 WHERE approval_id=?2 AND plan_id=?3 AND session_id=?4 "
            "AND decision='pending' AND expires_at>=?5 AND consumed_at IS NULL"));
        TRY(update.bind(1, "rejected"));
        TRY(update.bind(2, approval_id));
        TRY(update.bind(3, plan_id));
        TRY(update.bind(4, session_id));
        TRY(update.bind(5, runtime.clock_now()));
        TRY(update.run());
        changed = db.changes();
        if (changed == 0)
            return {};
        return write_audit_row(db, session_id, "converter.plan.approve", plan_id, Json{{"decision", "rejected"}});
    });
    if (rejected.is_error())
        return db_error();
    if (changed == 0)
        return AgentMethodError::make("approval_stale", "agent.approval.stale", false);
    return JsonRpcResponse::make(request.id,
                                 Json{{"approval_id", approval_id}, {"decision", "rejected"}, {"plan_id", plan_id}});
}

}  // namespace vaxo
