/*
 * Implements the short host commands as tables mapping a command name to a body that reads its
 * arguments, takes the stored AppState and answers compact JSON text. Each body answers its first
 * failure through TRY, so an argument error is reported before a not-ready state.
 */
#include "shell/short_commands.h"

#include "agent_api/methods/panel_commands.h"
#include "auth/auth_commands.h"
#include "delivery/export_artifact.h"
#include "jobs/job_service.h"
#include "jobs/job_snapshot.h"

namespace vaxo {

// The state is copied out of the store; before setup has stored it the answer is the not-ready
// text, the same text the preview scheme answers with 503.
Result<AppState> take_state(const StateStore &store) {
    auto state = store.get();
    if (!state)
        return make_error("the application state is not ready");
    return *state;
}

namespace {

// Used when the limit argument is absent.
constexpr int64_t kDefaultListLimit = 50;

// An absent job answers the JSON literal null.
std::string optional_snapshot_json(const std::optional<JobSnapshot> &snapshot) {
    return snapshot ? snapshot_to_compact_json(*snapshot) : "null";
}

CommandAnswer submit_conversion(const CommandArgs &args, const StateStore &store) {
    ConversionRequest request = TRY(args.record("request", read_conversion_request));
    AppState state = TRY(take_state(store));
    return snapshot_to_compact_json(TRY(state.job_service->insert(request)));
}

CommandAnswer get_job_command(const CommandArgs &args, const StateStore &store) {
    std::string job_id = TRY(args.text("jobId"));
    AppState state = TRY(take_state(store));
    return optional_snapshot_json(TRY(get_job(*state.job_service, job_id)));
}

CommandAnswer list_jobs(const CommandArgs &args, const StateStore &store) {
    auto limit = TRY(args.optional_integer("limit"));
    AppState state = TRY(take_state(store));
    auto jobs = TRY(state.job_service->list(limit.value_or(kDefaultListLimit)));
    std::string text = "[";
    // The array is joined by hand: no jobs give "[]", two give the two compact snapshots separated
    // by one comma.
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (i)
            text += ",";
        text += snapshot_to_compact_json(jobs[i]);
    }
    return text + "]";
}

CommandAnswer cancel_job_command(const CommandArgs &args, const StateStore &store) {
    std::string job_id = TRY(args.text("jobId"));
    AppState state = TRY(take_state(store));
    // The boolean becomes the JSON literal true or false.
    return std::string(TRY(cancel_job(*state.job_service, job_id)) ? "true" : "false");
}

CommandAnswer retry_job(const CommandArgs &args, const StateStore &store) {
    std::string job_id = TRY(args.text("jobId"));
    AppState state = TRY(take_state(store));
    return optional_snapshot_json(TRY(state.job_service->retry(job_id)));
}

CommandAnswer reveal_exported_output_command(const CommandArgs &args, const StateStore &store) {
    std::string job_id = TRY(args.text("jobId"));
    AppState state = TRY(take_state(store));
    TRY(reveal_exported_output(*state.job_service, job_id));
    // Success carries no value, so the answer is JSON null.
    return std::string("null");
}

CommandAnswer auth_config_command(const CommandArgs &, const StateStore &store) {
    AppState state = TRY(take_state(store));
    return dump_compact(auth_config(*state.auth_service));
}

// Needs no state, so it answers even before setup has finished.
CommandAnswer agent_connection_info_command(const CommandArgs &, const StateStore &) {
    return agent_connection_info();
}

}  // namespace

// Built once on first call; function-local static initialization is thread-safe in C++11 and
// later.
const std::map<std::string, UiCommandBody> &ui_command_table() {
    static const std::map<std::string, UiCommandBody> table{
        {"auth_config", auth_config_command},
        {"agent_connection_info", agent_connection_info_command},
    };
    return table;
}

const std::map<std::string, UiCommandBody> &store_command_table() {
    static const std::map<std::string, UiCommandBody> table{
        {"submit_conversion", submit_conversion},
        {"get_job", get_job_command},
        {"list_jobs", list_jobs},
        {"cancel_job", cancel_job_command},
        {"retry_job", retry_job},
        {"reveal_exported_output", reveal_exported_output_command},
    };
    return table;
}

}  // namespace vaxo
