// The reference for the start-up benchmark: a minimal WebKitGTK window of the same size that
// loads a blank page, shown before it loads like the application's window, with the renderer the
// application would choose on this machine (the application's own choice, not a copy of it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/web_renderer.h"

static void activate(GtkApplication *app, gpointer) {
    GtkWidget *window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget *view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
}

int main(int argc, char **argv) {
    vaxo::choose_web_renderer();
    GtkApplication *app = gtk_application_new("com.vaxo.benchblank", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
