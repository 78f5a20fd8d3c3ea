#include "shell/gtk/invoke_channel.h"

#include <string>

#include "core/json.h"
#include "shell/gtk/uri_schemes.h"

namespace vaxo {

std::string answer_envelope(const CommandAnswer &answer) {
    if (answer.ok())
        return "{\"ok\":" + answer.value() + "}";
    return dump_compact(Json{{"error", answer.error()}});
}

namespace {

void reply_now(WebKitScriptMessageReply *reply, JSCContext *context, const std::string &envelope) {
    JSCValue *value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

gboolean on_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
    auto *channel = static_cast<InvokeChannel *>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext *context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

    auto ui = channel->ui;
    Responder responder([reply, context, ui](CommandAnswer answer) {
        std::string envelope = answer_envelope(answer);
        if (ui->on_ui_thread())
            reply_now(reply, context, envelope);
        else
            ui->post([reply, context, envelope] { reply_now(reply, context, envelope); });
    });

    const char *uri = webkit_web_view_get_uri(channel->view);
    if (!uri || !is_app_origin_uri(uri)) {
        responder.answer_error("commands are accepted only from the application's own page");
        return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(message)) {
        char *raw = jsc_value_to_string(message);
        text = raw ? raw : "";
        g_free(raw);
    }
    auto parsed = parse_json(text);
    if (parsed.is_error() || !parsed->is_object() || !parsed->contains("command") ||
        !(*parsed)["command"].is_string()) {
        responder.answer_error("malformed command message");
        return TRUE;
    }
    Invocation invocation{(*parsed)["command"].get<std::string>(), Json::object(), responder};
    if (auto args = parsed->find("args"); args != parsed->end())
        invocation.args = *args;
    channel->router->dispatch(invocation);
    return TRUE;
}

}  // namespace

void register_invoke_channel(WebKitUserContentManager *manager, const char *handler_name,
                             std::unique_ptr<InvokeChannel> channel) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), channel.release(),
                          [](gpointer data, GClosure *) { delete static_cast<InvokeChannel *>(data); },
                          GConnectFlags(0));
}

}  // namespace vaxo
