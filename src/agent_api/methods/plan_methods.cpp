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

AgentResult<std::optional<StoredPlan>> load_plan(AgentRuntime &runtime, const std::string &session_id,
                                                 const std::string &plan_id) {
    auto loaded = runtime.records().plan(session_id, plan_id);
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

    // The plan, its approval and the audit row in one write: the disk syncs once.
    NewPlan plan{*plan_id,     *approval_id, session_id, request_text, plan_digest, confinement,
                 Json{{"digest", plan_digest}, {"source", source}, {"target", target}}};
    auto stored = runtime.records().create_plan(plan, [&] { return runtime.clock_now(); });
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
    auto previewed = runtime.records().preview_plan(session_id, plan_id, [&] { return runtime.clock_now(); });
    if (previewed.is_error())
        return db_error();
    const std::optional<StoredPlan> &plan = previewed->plan;
    if (!plan)
        return plan_not_found();
    Json approval_id = previewed->approval_id ? Json(*previewed->approval_id) : Json(nullptr);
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
    // The rejection and its audit row in one write.
    auto rejected =
        runtime.records().reject_approval(session_id, plan_id, approval_id, [&] { return runtime.clock_now(); });
    if (rejected.is_error())
        return db_error();
    if (!*rejected)
        return AgentMethodError::make("approval_stale", "agent.approval.stale", false);
    return JsonRpcResponse::make(request.id,
                                 Json{{"approval_id", approval_id}, {"decision", "rejected"}, {"plan_id", plan_id}});
}

}  // namespace vaxo
