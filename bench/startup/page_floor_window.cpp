// A second reference for the start-up benchmark: a WebKitGTK window with the least machinery the
// application's page stands on and a page of one line of text: the page served by a scheme of
// its own, a script injected at document start, a script-message handler that replies, and the
// application's own renderer choice. What the application costs beyond this window is its own
// page: its scripts, style, fonts and first drawing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "shell/web_renderer.h"

static const char *kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p>飞岩格式转换工具</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('start').then((r) => { document.title = r; });"
    "</script></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer) {
    GInputStream *stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer) {
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "ready");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void activate(GtkApplication *app, gpointer) {
    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    WebKitUserScript *script = webkit_user_script_new("window.benchStarted = true;", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", nullptr);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vaxo-bench://localhost/index.html");
}

int main(int argc, char **argv) {
    vaxo::choose_web_renderer();
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "vaxo-bench", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "vaxo-bench");
    GtkApplication *app = gtk_application_new("com.vaxo.benchpagefloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
