/* A second reference for the start-up benchmark: a WebKitGTK window with the least machinery the
 * application's page stands on and a page of one line of text: the page served by a scheme of
 * its own, a script injected at document start, a script-message handler that replies, and the
 * same renderer choice (no DMA-BUF renderer without a GPU render node). What the application
 * costs beyond this window is its own page: its scripts, style, fonts and first drawing. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>

static const char *kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p>飞岩格式转换工具</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('start').then((r) => { document.title = r; });"
    "</script></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer data) {
    (void)data;
    GInputStream *stream = g_memory_input_stream_new_from_data(kPage, (gssize)strlen(kPage), NULL);
    webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(kPage), "text/html");
    g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer data) {
    (void)manager;
    (void)data;
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "ready");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static int has_render_node(void) {
    DIR *dir = opendir("/dev/dri");
    if (!dir) return 0;
    int found = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)))
        if (strncmp(entry->d_name, "renderD", 7) == 0) found = 1;
    closedir(dir);
    return found;
}

static void activate(GtkApplication *app, gpointer data) {
    (void)data;
    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    WebKitUserScript *script = webkit_user_script_new("window.benchStarted = true;", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bench", NULL);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, NULL));
    g_object_unref(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "vaxo-bench://localhost/index.html");
}

int main(int argc, char **argv) {
    if (!getenv("WEBKIT_DISABLE_DMABUF_RENDERER") && !has_render_node())
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    gtk_init(&argc, &argv);
    WebKitWebContext *context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "vaxo-bench", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "vaxo-bench");
    GtkApplication *app = gtk_application_new("com.vaxo.benchpagefloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
