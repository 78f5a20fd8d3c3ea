#pragma once
// What the parts of the window probe share (window_probe.cpp, probe_tour.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

struct Probe {
    std::string mode;
    bool load_finished = false;
    bool mapped = false;
    bool reported = false;
    bool started = false;
    WebKitWebView *view = nullptr;
    GtkWidget *toplevel = nullptr;
};

extern Probe g_probe;

std::string env(const char *name);
std::string read_text(const std::string &path);
void line(const std::string &text);
// Saves what a toplevel window shows as a PNG file; an empty path saves nothing.
void save_window(GtkWidget *toplevel, const std::string &path);
// Runs the body of an async function in the main page; done receives data.
void run_script(const std::string &file, GAsyncReadyCallback done, gpointer data);
std::string script_answer(GObject *object, GAsyncResult *result);

// The tour (VAXO_PROBE_MODE=tour): started once the page has loaded; told of every web view
// created after the main one (the app's second windows).
void start_tour();
void tour_saw_second_view(WebKitWebView *view);
