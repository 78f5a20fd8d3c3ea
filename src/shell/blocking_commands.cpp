/*
 * Implements the blocking commands and maps each name to a label, a way of answering an abnormal
 * end, and a handler. Each handler reads its arguments, takes the shared AppState out of the state
 * store, calls one service, and turns its answer into JSON text. TRY hands any failure back as the
 * command's error. abnormal_end_answer turns a description of an abnormal end into the answer that
 * the table entry asks for.
 */
#include "shell/blocking_commands.h"

#include "agent_api/methods/agent_runtime.h"
#include "agent_api/methods/panel_commands.h"
#include "auth/auth_commands.h"
#include "auth/auth_service.h"
#include "core/files.h"
#include "core/time.h"
#include "delivery/batch_export.h"
#include "delivery/export_artifact.h"
#include "jobs/blocking_runs.h"
#include "jobs/job_service.h"
#include "shell/manifest_prefetch.h"
#include "shell/pickers.h"
#include "shell/short_commands.h"

namespace vaxo {

namespace {

// When no path is given, the answer is the JSON literal null rather than an empty string.
std::string optional_path_json(const std::optional<std::string> &path) {
    return path ? dump_compact(Json(*path)) : "null";
}

// A shared startup manifest is used only when it is still fresh for this engine path. Otherwise
// the engine is run here for a new one.
CommandAnswer engine_manifest(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    const std::string engine = state.job_service->cli_path();
    if (app.startup_manifest) {
        if (auto shared = app.startup_manifest->fresh(engine))
            return engine_manifest_to_json(*shared);
    }
    return engine_manifest_to_json(engine_manifest_blocking(engine));
}

CommandAnswer auth_status(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    return auth_status_to_compact_json(auth_status_blocking(*state.auth_service));
}

CommandAnswer auth_login_start(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    return dump_compact(TRY(auth_login_start_blocking(*state.auth_service)));
}

// Needs no application state, so it does not call take_state.
CommandAnswer auth_register_start(const CommandArgs &, AppHandle &) {
    return dump_compact(TRY(auth_register_start_blocking()));
}

CommandAnswer auth_logout(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    return auth_status_to_compact_json(TRY(state.auth_service->logout()));
}

CommandAnswer agent_pairing_start(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    return pairing_ticket_to_json(TRY(state.agent_runtime->issue_pairing(now())));
}

CommandAnswer agent_connect_zephel(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    auto ticket = state.agent_runtime->issue_pairing(now());
    // A failed ticket and a failed launch of its deep link both end up in one Status, so they are
    // logged and answered the same way.
    Status started = ticket.ok() ? launch_zephel(ticket->deep_link) : Status(ticket.failure());
    // The window logs the failure for the user; the host keeps a line of its own.
    if (started.is_error()) {
        diagnostic("pairing failed: " + started.error());
        return started.release_error();
    }
    return pairing_ticket_to_json(*ticket);
}

// Lets the window take a pairing code off screen once a session opened with it or it ran out.
CommandAnswer agent_pairing_state(const CommandArgs &args, AppHandle &app) {
    // The argument is read before the state is taken, so a missing challengeId is answered even
    // when the state cannot be taken.
    std::string challenge_id = TRY(args.text("challengeId"));
    AppState state = TRY(take_state(*app.state));
    return dump_compact(Json{{"state", TRY(state.agent_runtime->pairing_state(challenge_id, now()))}});
}

// A scope grant reads the file system (the path's kind, its canonical form): never on the UI thread.
CommandAnswer agent_scope_open_command(const CommandArgs &args, AppHandle &app) {
    std::string path = TRY(args.text("path"));
    AppState state = TRY(take_state(*app.state));
    return scope_ticket_to_json(TRY(agent_scope_open(*state.agent_runtime, path)));
}

CommandAnswer agent_output_scope_open_command(const CommandArgs &args, AppHandle &app) {
    std::string path = TRY(args.text("path"));
    AppState state = TRY(take_state(*app.state));
    return scope_ticket_to_json(TRY(agent_output_scope_open(*state.agent_runtime, path)));
}

CommandAnswer agent_pending_approvals(const CommandArgs &, AppHandle &app) {
    AppState state = TRY(take_state(*app.state));
    auto items = TRY(state.agent_runtime->pending_approvals());
    // The object is built with an empty items array first, so no approvals answers {"items":[]}
    // rather than an object without the key.
    Json answer = Json::object();
    answer["items"] = Json::array();
    for (auto &item : items)
        answer["items"].push_back(std::move(item));
    return dump_compact(answer);
}

CommandAnswer agent_decide_plan(const CommandArgs &args, AppHandle &app) {
    std::string plan_id = TRY(args.text("planId"));
    std::string decision = TRY(args.text("decision"));
    AppState state = TRY(take_state(*app.state));
    return dump_compact(TRY(state.agent_runtime->decide_plan(plan_id, decision, now())));
}

CommandAnswer export_artifact(const CommandArgs &args, AppHandle &app) {
    // The request is read and checked before the state is taken, so a malformed request fails the
    // same way whatever the state.
    ExportRequest request = TRY(args.record("request", read_export_request));
    AppState state = TRY(take_state(*app.state));
    return export_result_to_json(TRY(export_artifact_blocking(*state.job_service, *state.auth_service, request)));
}

CommandAnswer export_batch(const CommandArgs &args, AppHandle &app) {
    BatchExportRequest request = TRY(args.record("request", read_batch_export_request));
    AppState state = TRY(take_state(*app.state));
    return batch_export_result_to_json(TRY(export_batch_blocking(*state.job_service, *state.auth_service, request)));
}

CommandAnswer pick_input_path_command(const CommandArgs &args, AppHandle &app) {
    // Uses only the dialog facility, not AppState, so it never calls take_state.
    bool directory = TRY(args.boolean("directory"));
    auto extensions = TRY(args.text_list("extensions"));
    return optional_path_json(TRY(pick_input_path(*app.dialogs, directory, extensions)));
}

CommandAnswer pick_output_path_command(const CommandArgs &args, AppHandle &app) {
    std::string to = TRY(args.text("to"));
    std::string suggested_name = TRY(args.text("suggestedName"));
    bool batch = TRY(args.boolean("batch"));
    auto suggested_path = TRY(args.optional_text("suggestedPath"));
    return optional_path_json(TRY(pick_output_path(*app.dialogs, to, suggested_name, batch, suggested_path)));
}

CommandAnswer run_conversion(const CommandArgs &args, AppHandle &app) {
    ConversionRequest request = TRY(args.record("request", read_conversion_request));
    AppState state = TRY(take_state(*app.state));
    return conversion_result_to_json(run_conversion_blocking(*state.job_service, request));
}

}  // namespace

const std::map<std::string, BlockingCommand> &blocking_command_table() {
    // Built once on first use (static local initialisation is thread-safe), so every caller shares
    // one table that lives to the end of the program. Each entry holds a label for error text, an
    // abnormal-end mode and a handler. Entries with an empty label use modes that never print the
    // label.
    static const std::map<std::string, BlockingCommand> table{
        {"engine_manifest", {"", AbnormalEnd::DescriptionOnly, engine_manifest}},
        {"auth_status", {"", AbnormalEnd::SignedOutStatus, auth_status}},
        {"auth_login_start", {"login", AbnormalEnd::Labelled, auth_login_start}},
        {"auth_register_start", {"registration", AbnormalEnd::Labelled, auth_register_start}},
        {"auth_logout", {"logout", AbnormalEnd::Labelled, auth_logout}},
        {"agent_pairing_start", {"pairing", AbnormalEnd::Labelled, agent_pairing_start}},
        {"agent_connect_zephel", {"zephel", AbnormalEnd::Labelled, agent_connect_zephel}},
        {"agent_pairing_state", {"pairing", AbnormalEnd::Labelled, agent_pairing_state}},
        {"agent_scope_open", {"scope", AbnormalEnd::Labelled, agent_scope_open_command}},
        {"agent_output_scope_open", {"scope", AbnormalEnd::Labelled, agent_output_scope_open_command}},
        {"agent_pending_approvals", {"approval", AbnormalEnd::Labelled, agent_pending_approvals}},
        {"agent_decide_plan", {"approval", AbnormalEnd::Labelled, agent_decide_plan}},
        {"export_artifact", {"export", AbnormalEnd::Labelled, export_artifact}},
        {"export_batch", {"batch export", AbnormalEnd::Labelled, export_batch}},
        {"pick_input_path", {"input picker", AbnormalEnd::Labelled, pick_input_path_command}},
        {"pick_output_path", {"output picker", AbnormalEnd::Labelled, pick_output_path_command}},
        {"run_conversion", {"conversion", AbnormalEnd::Labelled, run_conversion}},
    };
    return table;
}

// The mode decides the answer. DescriptionOnly gives the bare description as an error.
// SignedOutStatus gives a successful, default signed-out status. Labelled prefixes the label.
CommandAnswer abnormal_end_answer(const BlockingCommand &command, const std::string &description) {
    switch (command.abnormal_end) {
    case AbnormalEnd::DescriptionOnly:
        return make_error(description);
    case AbnormalEnd::SignedOutStatus:
        // The failure is logged here because the caller receives a normal status, not an error.
        diagnostic("auth status unavailable: " + description);
        return auth_status_to_compact_json(AuthStatus{});
    case AbnormalEnd::Labelled:
        break;
    }
    // Reached for Labelled and for any mode the switch does not name. For example, the label
    // "export" gives "export task failed: <description>".
    return make_error(command.label + " task failed: " + description);
}

}  // namespace vaxo
