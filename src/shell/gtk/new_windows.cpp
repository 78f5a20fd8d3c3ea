/*
 * Lets the page open secondary windows, but only on the app's own origin. on_create builds a web
 * view related to the opener, with the same navigation, dialog and new-window handlers. On
 * ready-to-show, on_ready_to_show wraps it in a top-level window that is transient for the main
 * window and destroyed with it. The window's title follows the page title, and window.close() in
 * the page destroys the window.
 */
#include "shell/gtk/new_windows.h"

#include "shell/gtk/native_dialogs.h"
#include "shell/gtk/navigation_policy.h"
#include "shell/gtk/uri_schemes.h"

namespace vaxo {

namespace {

// Used when the page asked for no size: 1100 by 760.
constexpr int kDefaultWidth = 1100;
constexpr int kDefaultHeight = 760;

void follow_title(WebKitWebView *view, GParamSpec *, gpointer window) {
    const char *title = webkit_web_view_get_title(view);
    // A null or empty title leaves the current one, so the parent's title, copied in
    // on_ready_to_show, stays until the page sets its own.
    if (title && *title)
        gtk_window_set_title(GTK_WINDOW(window), title);
}

// The page's own size request when it made one, else a size that shows the viewer well.
void initial_size(WebKitWebView *view, int &width, int &height) {
    width = kDefaultWidth;
    height = kDefaultHeight;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    // Only a request with both sides positive replaces the defaults; 800 by 0 keeps 1100 by 760.
    if (geometry.width > 0 && geometry.height > 0) {
        width = geometry.width;
        height = geometry.height;
    }
}

void on_ready_to_show(WebKitWebView *view, gpointer parent) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int width = 0, height = 0;
    initial_size(view, width, height);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent));
    // Closing the main window also takes every secondary window with it.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_window_set_title(GTK_WINDOW(window), gtk_window_get_title(GTK_WINDOW(parent)));
    g_signal_connect(view, "notify::title", G_CALLBACK(follow_title), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
}

// window.close() in the second window.
void on_close(WebKitWebView *view, gpointer) {
    GtkWidget *window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The toplevel is the view itself while it is not yet in a window, so the check keeps a lone
    // view from being destroyed this way.
    if (GTK_IS_WINDOW(window))
        gtk_widget_destroy(window);
}

GtkWidget *on_create(WebKitWebView *view, WebKitNavigationAction *action, gpointer parent) {
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Returning null refuses the window, so a request for any other origin opens nothing.
    if (!uri || !is_app_origin_uri(uri))
        return nullptr;
    // Related to the opener: it shares its web process, settings and user scripts.
    auto *popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
    connect_navigation_policy(popup);
    connect_script_dialogs(popup, GTK_WINDOW(parent));
    // Windows opened from a secondary window are also parented to the main window, not to the
    // secondary one.
    connect_new_windows(popup, GTK_WINDOW(parent));
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_ready_to_show), parent);
    g_signal_connect(popup, "close", G_CALLBACK(on_close), nullptr);
    return GTK_WIDGET(popup);
}

}  // namespace

void connect_new_windows(WebKitWebView *view, GtkWindow *parent) {
    g_signal_connect(view, "create", G_CALLBACK(on_create), parent);
}

}  // namespace vaxo
