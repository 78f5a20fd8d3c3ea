// The test-only host: the application's setup step and command router with a GLib main loop as
// the UI thread, scripted pickers, and a loopback HTTP listener in place of the window.
//
//   POST /__invoke/<command>  (header X-Test-Token; body: the JSON argument object)
//        200 with the JSON result, or 400 with the error text as a JSON string
//   POST /__picker            body: a JSON array of paths or nulls, the next picker answers
//   GET  /__preview/<job>/<path>   as the vaxo-preview scheme answers
//   GET  /...                 the embedded page assets
//
// Prints "listening http://127.0.0.1:PORT TOKEN" on standard output when ready.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>

#include "agent_api/server/agent_server.h"
#include "config/app_config.h"
#include "config/embedded_assets.h"
#include "core/core_dumps.h"
#include "core/encoding.h"
#include "core/heap_arenas.h"
#include "core/ids.h"
#include "core/json.h"
#include "delivery/preview.h"
#include "jobs/job_service.h"
#include "shell/blocking_pool.h"
#include "shell/command_router.h"
#include "shell/gtk/main_loop_dispatcher.h"
#include "shell/setup.h"
#include "shell/ui_thread.h"
#include "tests/host/http_listener.h"
#include "tests/host/scripted_dialogs.h"

using namespace vaxo;
using namespace vaxo::test_host;

namespace {

// The state every request handler shares. main owns it, and the listener and signal callbacks
// reach it through a raw pointer.
struct Host {
    std::shared_ptr<MainLoopDispatcher> ui;
    std::shared_ptr<ScriptedDialogs> dialogs;
    std::shared_ptr<AppHandle> app;
    std::shared_ptr<CommandRouter> router;
    std::string token;
    AppConfig config;
};

const std::map<std::string, std::string> kJson{{"Content-Type", "application/json"}};

// Cuts the query, so "/__invoke/x?y=1" gives "/__invoke/x".
std::string path_of(const std::string &target) { return target.substr(0, target.find('?')); }

// Runs fn on the UI thread and waits for its value.
template <typename T, typename Fn>
T run_on_ui_thread(Host &host, Fn fn) {
    // The posted task owns the promise, and the calling connection thread blocks on the future
    // until fn has run on the UI thread.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    host.ui->post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    return future.get();
}

void invoke(Host &host, const HttpRequest &request, HttpResponder &responder) {
    auto token = request.headers.find("x-test-token");
    // The token is checked before anything else, so a request without the right token gets no
    // further than 403.
    if (token == request.headers.end() || token->second != host.token) {
        responder.send(403, kJson, dump_compact(Json("missing or wrong X-Test-Token")));
        return;
    }
    // The name is decoded from percent escapes, so "/__invoke/get%5Fjob" becomes "get_job". If
    // decoding fails, the raw name is used.
    std::string name = path_of(request.target).substr(std::string("/__invoke/").size());
    auto decoded = percent_decode(name);
    Json args = Json::object();
    // An empty body is sent to the command as an empty object.
    if (!request.body.empty()) {
        auto parsed = parse_json(request.body);
        if (parsed.is_error()) {
            responder.send(400, kJson, dump_compact(Json("invalid JSON argument object: " + parsed.error())));
            return;
        }
        args = parsed.release_value();
    }
    // The command's Responder fulfils this promise. Dispatch runs on the UI thread while this
    // connection thread waits for the answer.
    auto answer_promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer_future = answer_promise->get_future();
    Invocation invocation{decoded.value_or(name), std::move(args),
                          Responder([answer_promise](CommandAnswer answer) { answer_promise->set_value(std::move(answer)); })};
    host.ui->post([router = host.router, invocation] { router->dispatch(invocation); });
    CommandAnswer answer = answer_future.get();
    // A successful answer's value is sent as the body as it is; an error is sent wrapped as a JSON
    // string.
    if (answer.ok())
        responder.send(200, kJson, answer.value());
    else
        responder.send(400, kJson, dump_compact(Json(answer.error())));
}

void queue_picker_answers(Host &host, const HttpRequest &request, HttpResponder &responder) {
    auto parsed = parse_json(request.body);
    if (parsed.is_error() || !parsed->is_array()) {
        responder.send(400, kJson, dump_compact(Json("expected a JSON array of paths or nulls")));
        return;
    }
    // Every item is checked before any is queued, so a bad array queues nothing.
    for (const Json &item : *parsed) {
        if (!item.is_null() && !item.is_string()) {
            responder.send(400, kJson, dump_compact(Json("expected a JSON array of paths or nulls")));
            return;
        }
    }
    for (const Json &item : *parsed)
        host.dialogs->queue(item.is_null() ? std::nullopt : std::optional<std::string>(item.get<std::string>()));
    // Answers with the number queued, for example {"queued":2}.
    responder.send(200, kJson, dump_compact(Json{{"queued", parsed->size()}}));
}

void preview(Host &host, const HttpRequest &request, HttpResponder &responder) {
    PreviewRequest preview;
    preview.method = request.method;
    // Only the prefix is cut; the job, path and query stay, so "/__preview/j1/a.png" becomes
    // "/j1/a.png".
    preview.uri = request.target.substr(std::string("/__preview").size());
    for (const auto &[name, value] : request.headers)
        preview.headers.emplace_back(name, value);
    // The response is built on the UI thread from the application state it holds. The request is
    // captured by copy, while host is captured by reference.
    auto response = run_on_ui_thread<std::shared_ptr<PreviewResponse>>(host, [&host, preview] {
        auto state = host.app->state->get();
        return std::make_shared<PreviewResponse>(preview_response(*state->job_service, preview));
    });
    // When the preview sends a header name twice, the map keeps the first value.
    std::map<std::string, std::string> headers(response->headers.begin(), response->headers.end());
    if (response->file) {
        const PreviewFile &file = *response->file;
        // The lambda refers to the file inside response, which stays alive in this frame until
        // send_streamed returns. The write result is dropped.
        responder.send_streamed(response->status, headers, file.size(),
                                [&file](int fd) { (void)write_preview_body(file, fd); });
        return;
    }
    responder.send(response->status, headers, response->body);
}

void page_asset(Host &host, const HttpRequest &request, HttpResponder &responder) {
    // Assets are looked up by path with the query removed.
    const EmbeddedAsset *asset = find_asset(embedded_asset_table(), path_of(request.target));
    if (!asset) {
        responder.send(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found");
        return;
    }
    auto bytes = inflate_asset(*asset);
    if (bytes.is_error()) {
        responder.send(500, {{"Content-Type", "text/plain; charset=utf-8"}}, bytes.error());
        return;
    }
    // Each page asset carries the configured Content-Security-Policy and no-cache.
    responder.send(200,
                   {{"Content-Type", asset_content_type(asset->path)},
                    {"Content-Security-Policy", host.config.content_security_policy},
                    {"Cache-Control", "no-cache"}},
                   *bytes);
}

void handle(Host &host, const HttpRequest &request, HttpResponder &responder) {
    std::string path = path_of(request.target);
    // The routes are tried in order, and any path that matches none of them goes to the page
    // assets.
    if (path.rfind("/__invoke/", 0) == 0) {
        if (request.method != "POST")
            return responder.send(405, kJson, dump_compact(Json("use POST")));
        return invoke(host, request, responder);
    }
    if (path == "/__picker") {
        if (request.method != "POST")
            return responder.send(405, kJson, dump_compact(Json("use POST")));
        return queue_picker_answers(host, request, responder);
    }
    // 10 is the length of "/__preview", so "/__previewx" is not a preview path and is served as an
    // asset. Preview accepts any method.
    if (path.rfind("/__preview", 0) == 0 && (path.size() == 10 || path[10] == '/'))
        return preview(host, request, responder);
    if (request.method != "GET" && request.method != "HEAD")
        return responder.send(405, {{"Content-Type", "text/plain; charset=utf-8"}}, "method not allowed");
    page_asset(host, request, responder);
}

// Steps run in order: the engines stop, the agent server stops, the job service closes with a
// 3-second limit, and stdout is flushed. _exit then ends the process without destructors or
// returning to the loop.
gboolean on_exit_signal(gpointer data) {
    auto *host = static_cast<Host *>(data);
    // As the application's exit: engines stopped (their jobs end interrupted), the socket closed,
    // the endings written and the instance's lock file withdrawn.
    if (auto state = host->app->state->get())
        state->job_service->stop_engines_for_exit();
    agent_api::server::stop();
    if (auto state = host->app->state->get())
        state->job_service->close_at_exit(std::chrono::seconds(3));
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main() {
    (void)disable_core_dumps();  // as the application: it holds the same secrets
    limit_heap_arenas();
    // Ignoring SIGPIPE means a write to a closed peer returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    auto host = std::make_unique<Host>();
    host->ui = std::make_shared<MainLoopDispatcher>();
    host->dialogs = std::make_shared<ScriptedDialogs>();
    host->app = std::make_shared<AppHandle>();
    host->app->dialogs = host->dialogs;
    // The router posts its work to the same dispatcher that the HTTP handlers post to.
    host->router = std::make_shared<CommandRouter>(host->app, std::make_shared<GrowingPool>(), host->ui);
    host->config = build_app_config().value();

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // The default context is acquired so that this thread runs the main loop, and it is recorded
    // as the UI thread before setup runs.
    g_main_context_acquire(g_main_context_default());  // this thread is the UI thread
    record_ui_thread();

    // A setup failure ends the process with 101 before any port is opened.
    auto state = run_setup(setup_inputs_from_environment());
    if (state.is_error()) {
        std::cerr << "REDOVovaziviz start-up failed: " << state.error() << std::endl;
        return 101;
    }
    host->app->state->store(state.release_value());

    auto token_bytes = secure_random_bytes(16);
    if (token_bytes.is_error()) {
        std::cerr << "REDOVovaziviz test host: " << token_bytes.error() << std::endl;
        return 101;
    }
    // 16 random bytes give a 32-character lower-case hex token.
    host->token = hex_lower(token_bytes->data(), token_bytes->size());
    // The pointer stays valid because host lives until main returns, and a signal exit goes
    // through _exit.
    Host *raw = host.get();
    auto port = start_http_listener([raw](const HttpRequest &request, HttpResponder &responder) {
        handle(*raw, request, responder);
    });
    if (port.is_error()) {
        std::cerr << "REDOVovaziviz test host: " << port.error() << std::endl;
        return 101;
    }
    // GLib runs these callbacks on the main loop, not in a signal handler, so they can do the full
    // exit.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal_number, on_exit_signal, raw);
    // The ready line is printed only after the listener and the signal callbacks are in place, and
    // std::endl flushes it.
    std::cout << "listening http://127.0.0.1:" << *port << " " << host->token << std::endl;
    g_main_loop_run(loop);
    return 0;
}
