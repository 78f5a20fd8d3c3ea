/*
 * Carries the page's command messages from the web view's script message handler to the command
 * router, and sends each answer back as envelope text. on_message takes its own references on the
 * reply and the JS context. It builds a Responder that may be called from any thread and moves the
 * reply onto the UI thread through the dispatcher when needed; reply_now then gives the reply and
 * drops those references. Messages from a page outside the app origin, or that fail to read, are
 * answered with an error at once; all others go to the router with the responder.
 */
#include "shell/gtk/invoke_channel.h"

#include <string>

#include "core/json.h"
#include "shell/command_message.h"
#include "shell/gtk/uri_schemes.h"
#include "shell/ui_thread.h"

namespace vaxo {

// An ok answer's value is already JSON text and is spliced in as it is; an error text goes through
// the JSON dumper, so quotes or backslashes in it stay valid JSON.
std::string answer_envelope(const CommandAnswer &answer) {
    if (answer.ok())
        return "{\"ok\":" + answer.value() + "}";
    return dump_compact(Json{{"error", answer.error()}});
}

namespace {

// Runs only on the UI thread; it gives the reply and releases the reply and context references
// taken in on_message, so it must run exactly once per message.
void reply_now(WebKitScriptMessageReply *reply, JSCContext *context, const std::string &envelope) {
    expect_ui_thread("the answer to the page");
    JSCValue *value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

gboolean on_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
    auto *channel = static_cast<InvokeChannel *>(data);
    // Both references outlive this handler, because the answer may come later from a pool thread;
    // returning TRUE tells WebKit that the reply will be given then.
    webkit_script_message_reply_ref(reply);
    JSCContext *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

    auto ui = channel->ui;
    Responder responder([reply, context, ui](CommandAnswer answer) {
        std::string envelope = answer_envelope(answer);
        // Answers produced on the UI thread reply at once; answers from other threads are posted
        // to the main loop.
        if (on_ui_thread())
            reply_now(reply, context, envelope);
        else
            ui->post([reply, context, envelope] { reply_now(reply, context, envelope); });
    });

    // The origin is checked on every message, against the view's current URI rather than anything
    // the message claims.
    const char *uri = webkit_web_view_get_uri(channel->view);
    if (!uri || !is_app_origin_uri(uri)) {
        responder.answer_error("commands are accepted only from the application's own page");
        return TRUE;
    }
    // Read as bytes with their length, so a NUL inside the text refuses it instead of ending it.
    std::string text;
    // A message that is not a string leaves the text empty, and the empty text goes to
    // read_command_message like any other.
    if (jsc_value_is_string(message)) {
        if (GBytes *bytes = jsc_value_to_string_as_bytes(message)) {
            gsize size = 0;
            const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
            if (data)
                text.assign(data, size);
            g_bytes_unref(bytes);
        }
    }
    auto read = read_command_message(text);
    if (read.is_error()) {
        responder.answer_error(read.error());
        return TRUE;
    }
    Invocation invocation{std::move(read->command), std::move(read->args), responder};
    // The responder travels in the invocation, so the router now owns the duty to answer; TRUE is
    // returned on every path.
    channel->router->dispatch(invocation);
    return TRUE;
}

}  // namespace

void register_invoke_channel(WebKitUserContentManager *manager, const char *handler_name,
                             std::unique_ptr<InvokeChannel> channel) {
    // A null world name registers the handler in the default script world, where the start script
    // runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    // The channel's ownership passes to the signal connection; the destroy notifier deletes it
    // when the handler is disconnected or the manager is finalized.
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), channel.release(),
                          [](gpointer data, GClosure *) { delete static_cast<InvokeChannel *>(data); },
                          GConnectFlags(0));
}

}  // namespace vaxo
