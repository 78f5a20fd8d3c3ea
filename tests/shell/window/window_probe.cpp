// A GTK module for tests and benchmarks of the real application binary, loaded with
// GTK_MODULES=<path of this library>; the application itself carries no test code.
//
// VAXO_PROBE_MODE=smoke: after the page has loaded, runs VAXO_PROBE_SCRIPT (the body of an
//   async function) in the page, then VAXO_PROBE_SCRIPT2 after removing VAXO_PROBE_GATE and
//   VAXO_PROBE_PID_FILE (so the next engine blocks and writes its own pid); prints
//   "PROBE-RESULT <text>" for each script, saves the window to VAXO_PROBE_SCREENSHOT, and
//   prints "PROBE-READY"; the window's size is printed at the start ("PROBE-SIZE w h") and
//   after it was asked to shrink to 400x300 ("PROBE-SIZE-AFTER-SHRINK w h"). A record of what
//   the page saw before its own scripts ran is kept in window.__probeAtStart. Confirmation
//   questions are answered "OK" after a moment; file dialogs choose VAXO_PROBE_PICK.
// VAXO_PROBE_MODE=bench: prints "PROBE-SHOWN <ms>" once the window is mapped and the first page
//   has finished loading, <ms> counted from VAXO_PROBE_T0_NS (CLOCK_REALTIME nanoseconds); with
//   VAXO_PROBE_EVENTS set, also "PROBE-EVENT <name> <ms>" for the steps on the way.
// VAXO_PROBE_MODE=tour: once the page has loaded, runs the steps of VAXO_PROBE_STEPS as a user
//   would, with real pointer input (probe_tour.cpp).
#include "probe_common.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

Probe g_probe;

std::string env(const char *name) {
    const char *value = getenv(name);
    return value ? value : "";
}

std::string read_text(const std::string &path) {
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return "";
    std::string text(contents, length);
    g_free(contents);
    return text;
}

void line(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void save_window(GtkWidget *toplevel, const std::string &path) {
    if (path.empty() || !toplevel)
        return;
    GdkWindow *window = gtk_widget_get_window(toplevel);
    GdkPixbuf *pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    if (pixels) {
        gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixels);
    }
}

void run_script(const std::string &file, GAsyncReadyCallback done, gpointer data) {
    std::string body = read_text(file);
    webkit_web_view_call_async_javascript_function(g_probe.view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, done, data);
}

// The answer of a page script as text, or "ERROR " and its error.
std::string script_answer(GObject *object, GAsyncResult *result) {
    GError *error = nullptr;
    JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        std::string text = std::string("ERROR ") + (error ? error->message : "unknown");
        g_clear_error(&error);
        return text;
    }
    gchar *text = jsc_value_to_string(value);
    std::string answer = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return answer;
}

namespace {

double ms_since_t0() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    double now_ns = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    return (now_ns - std::strtod(env("VAXO_PROBE_T0_NS").c_str(), nullptr)) / 1e6;
}

// Bench mode: the moments on the way to a shown window, for finding where start-up goes.
void event(const char *name) {
    if (g_probe.mode == "bench" && !env("VAXO_PROBE_EVENTS").empty())
        std::printf("PROBE-EVENT %s %.1f\n", name, ms_since_t0());
}

void report_bench_if_ready() {
    if (g_probe.reported || !g_probe.load_finished || !g_probe.mapped)
        return;
    g_probe.reported = true;
    std::printf("PROBE-SHOWN %.1f\n", ms_since_t0());
    std::fflush(stdout);
}

void save_screenshot() { save_window(g_probe.toplevel, env("VAXO_PROBE_SCREENSHOT")); }

// One line for the answer of a page script: its value as text, or its error.
void report_script_result(GObject *object, GAsyncResult *result) {
    std::string answer = script_answer(object, result);
    if (answer.rfind("ERROR ", 0) == 0)
        line("PROBE-ERROR " + answer.substr(6));
    else
        line("PROBE-RESULT " + answer);
}

void finish_second(GObject *object, GAsyncResult *result, gpointer) {
    report_script_result(object, result);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(g_probe.toplevel), &width, &height);
    line("PROBE-SIZE-AFTER-SHRINK " + std::to_string(width) + " " + std::to_string(height));
    save_screenshot();
    line("PROBE-READY");
}

void finish_first(GObject *object, GAsyncResult *result, gpointer) {
    report_script_result(object, result);
    // The window is asked to shrink below its minimum; its size is reported at the end.
    if (g_probe.toplevel)
        gtk_window_resize(GTK_WINDOW(g_probe.toplevel), 400, 300);
    // The next conversion's engine blocks on the gate and writes its pid afresh.
    if (!env("VAXO_PROBE_GATE").empty())
        unlink(env("VAXO_PROBE_GATE").c_str());
    if (!env("VAXO_PROBE_PID_FILE").empty())
        unlink(env("VAXO_PROBE_PID_FILE").c_str());
    if (env("VAXO_PROBE_SCRIPT2").empty()) {
        save_screenshot();
        line("PROBE-READY");
        return;
    }
    run_script(env("VAXO_PROBE_SCRIPT2"), finish_second, nullptr);
}

void on_load_changed(WebKitWebView *view, WebKitLoadEvent load_event, gpointer) {
    const char *names[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
    event(names[load_event]);
    if (load_event != WEBKIT_LOAD_FINISHED || g_probe.load_finished)
        return;
    g_probe.load_finished = true;
    g_probe.view = view;
    if (g_probe.mode == "bench") {
        report_bench_if_ready();
        return;
    }
    if (g_probe.mode == "smoke" && !g_probe.started) {
        g_probe.started = true;
        int width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(g_probe.toplevel), &width, &height);
        line("PROBE-SIZE " + std::to_string(width) + " " + std::to_string(height));
        run_script(env("VAXO_PROBE_SCRIPT"), finish_first, nullptr);
    }
    if (g_probe.mode == "tour" && !g_probe.started) {
        g_probe.started = true;
        start_tour();
    }
}

gboolean on_map_event(GtkWidget *, GdkEvent *, gpointer) {
    event("mapped");
    g_probe.mapped = true;
    if (g_probe.mode == "bench")
        report_bench_if_ready();
    return FALSE;
}

gboolean answer_question(gpointer data) {
    gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_OK);
    g_object_unref(data);
    return G_SOURCE_REMOVE;
}

// Chooses VAXO_PROBE_PICK in a file dialog: saving names it in its folder, opening selects it.
gboolean answer_file_dialog(gpointer data) {
    auto *chooser = GTK_FILE_CHOOSER(data);
    std::string path = env("VAXO_PROBE_PICK");
    gchar *folder = g_path_get_dirname(path.c_str());
    gchar *name = g_path_get_basename(path.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(chooser, name);
    else
        gtk_file_chooser_select_filename(chooser, path.c_str());
    g_free(folder);
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_ACCEPT);
    g_object_unref(data);
    return G_SOURCE_REMOVE;
}

// What the page sees at document start, after the shell's own start script and before any
// script of the page.
constexpr const char *kAtStartScript = R"js(
if (window === window.top) {
  const shell = window.__VAXO_SHELL__;
  window.__probeAtStart = {
    invoke: typeof (shell && shell.core && shell.core.invoke),
    internals: typeof (window.__VAXO_SHELL_INTERNALS__ && window.__VAXO_SHELL_INTERNALS__.invoke),
    pageScripts: document.scripts.length,
  };
}
)js";

gboolean on_realize(GSignalInvocationHint *, guint, const GValue *values, gpointer) {
    GObject *object = G_OBJECT(g_value_get_object(&values[0]));
    if (WEBKIT_IS_WEB_VIEW(object) && g_probe.view && g_probe.mode == "tour") {
        tour_saw_second_view(WEBKIT_WEB_VIEW(object));
    } else if (WEBKIT_IS_WEB_VIEW(object) && !g_probe.view) {
        auto *view = WEBKIT_WEB_VIEW(object);
        event("web-view-realized");
        g_probe.view = view;
        g_probe.toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        WebKitUserContentManager *manager = webkit_web_view_get_user_content_manager(view);
        WebKitUserScript *script = webkit_user_script_new(kAtStartScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        g_signal_connect(g_probe.toplevel, "map-event", G_CALLBACK(on_map_event), nullptr);
        if (gtk_widget_get_mapped(g_probe.toplevel))
            g_probe.mapped = true;
    } else if (GTK_IS_FILE_CHOOSER_DIALOG(object) && g_probe.mode == "smoke") {
        gchar *name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(object));
        line(std::string("PROBE-PICKER ") + gtk_window_get_title(GTK_WINDOW(object)) + " " + (name ? name : ""));
        g_free(name);
        g_timeout_add(500, answer_file_dialog, g_object_ref(object));
    } else if (GTK_IS_MESSAGE_DIALOG(object) && g_probe.mode == "smoke") {
        gchar *text = nullptr;
        g_object_get(object, "text", &text, nullptr);
        line(std::string("PROBE-QUESTION ") + (text ? text : ""));
        g_free(text);
        g_timeout_add(300, answer_question, g_object_ref(object));
    }
    return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint *, gchar ***) {
    g_probe.mode = env("VAXO_PROBE_MODE");
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, nullptr, nullptr);
}
