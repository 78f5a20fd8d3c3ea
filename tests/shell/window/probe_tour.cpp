// The tour of the window probe: steps run one after another, as a user would take them, with
// real pointer input through the X server's test extension. VAXO_PROBE_STEPS names a file of
// steps, one a line:
//   js NAME FILE    run FILE (the body of an async function) in the page and print
//                   "PROBE-RESULT NAME <answer>"; an answer holding "click X Y" or
//                   "drag X Y URI" gives the next click or drag step its place (page pixels)
//   click           press and release the primary button at the last answer's place
//   drag            drag the file URI of the last answer from another window of the probe
//                   (a drag source offering text/uri-list, as a file manager does) and drop
//                   it at the answer's place
//   wheel in|out N  turn the mouse wheel N notches (towards or away from the screen) at the
//                   last answer's "wheel X Y" place
//   resize W H      ask for a window of W × H and wait until the page has that size
//   shot PATH       save the main window as a PNG file
//   popup PATH      wait up to 20 s for a second window of the app to load its page, print
//                   "PROBE-POPUP <count> <address> | <window title>" and save it to PATH
//   popups          print "PROBE-POPUPS <count>": the number of second windows so far
//   close-popups    close the second windows, as their close button would
// At the end it prints "PROBE-DONE".
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "probe_common.h"

namespace {

struct Step {
    std::vector<std::string> words;
};

struct Tour {
    std::vector<Step> steps;
    size_t next = 0;
    std::string answer;
    std::vector<WebKitWebView *> popups;
    // pointer plan of the current click or drag: positions in root-window pixels
    std::vector<std::pair<int, int>> path;
    size_t path_at = 0;
    std::string drag_uri;
    unsigned wheel_button = 0;
    int wheel_notches = 0;
    GtkWidget *source = nullptr;
    bool source_mapped = false;
    int waited_ms = 0;
    int want_width = 0, want_height = 0;
    std::string shot_path;
};

Tour g_tour;

void next_step();

gboolean next_step_later(gpointer) {
    next_step();
    return G_SOURCE_REMOVE;
}

void after(int ms) { g_timeout_add(ms, next_step_later, nullptr); }

Display *x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The answer's "<word> X Y [URI]" in root-window pixels.
bool place_from_answer(const std::string &word, int &x, int &y, std::string *uri) {
    std::istringstream in(g_tour.answer);
    std::string token;
    while (in >> token) {
        if (token != word)
            continue;
        double px = 0, py = 0;
        if (!(in >> px >> py))
            return false;
        if (uri && !(in >> *uri))
            return false;
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(g_probe.view)), &ox, &oy);
        x = ox + static_cast<int>(px + 0.5);
        y = oy + static_cast<int>(py + 0.5);
        return true;
    }
    return false;
}

void fake_motion(int x, int y) {
    XTestFakeMotionEvent(x_display(), -1, x, y, 0);
    XFlush(x_display());
}

void fake_button(bool down) {
    XTestFakeButtonEvent(x_display(), 1, down ? True : False, 0);
    XFlush(x_display());
}

// ---- click -----------------------------------------------------------------------------

gboolean click_tick(gpointer) {
    size_t at = g_tour.path_at++;
    if (at == 0)
        fake_motion(g_tour.path[0].first, g_tour.path[0].second);
    else if (at == 2)
        fake_button(true);
    else if (at == 3)
        fake_button(false);
    else if (at >= 4) {
        after(600);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void click() {
    int x = 0, y = 0;
    if (!place_from_answer("click", x, y, nullptr)) {
        line("PROBE-STEP-FAILED click: no place in the last answer");
        after(0);
        return;
    }
    g_tour.path = {{x, y}};
    g_tour.path_at = 0;
    g_timeout_add(60, click_tick, nullptr);
}

// ---- mouse wheel -------------------------------------------------------------------------

// The X server's wheel: button 4 turns it towards the screen, button 5 away; one press and
// release per notch, a tick apart.
gboolean wheel_tick(gpointer) {
    size_t at = g_tour.path_at++;
    if (at == 0) {
        fake_motion(g_tour.path[0].first, g_tour.path[0].second);
        return G_SOURCE_CONTINUE;
    }
    if (at <= static_cast<size_t>(g_tour.wheel_notches)) {
        XTestFakeButtonEvent(x_display(), g_tour.wheel_button, True, 0);
        XTestFakeButtonEvent(x_display(), g_tour.wheel_button, False, 0);
        XFlush(x_display());
        return G_SOURCE_CONTINUE;
    }
    after(600);
    return G_SOURCE_REMOVE;
}

void wheel(const std::string &direction, int notches) {
    int x = 0, y = 0;
    if (!place_from_answer("wheel", x, y, nullptr) || (direction != "in" && direction != "out") || notches < 1) {
        line("PROBE-STEP-FAILED wheel: no place in the last answer, or not \"in|out N\"");
        after(0);
        return;
    }
    g_tour.path = {{x, y}};
    g_tour.path_at = 0;
    g_tour.wheel_button = direction == "in" ? 4 : 5;
    g_tour.wheel_notches = notches;
    g_timeout_add(120, wheel_tick, nullptr);
}

// ---- drag of a file ----------------------------------------------------------------------

void on_drag_data_get(GtkWidget *, GdkDragContext *, GtkSelectionData *data, guint, guint, gpointer) {
    gchar *uris[] = {const_cast<gchar *>(g_tour.drag_uri.c_str()), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

gboolean on_source_mapped(GtkWidget *, GdkEvent *, gpointer) {
    g_tour.source_mapped = true;
    return FALSE;
}

// A small window at the screen's bottom right corner that offers the file as a file manager does.
GtkWidget *drag_source(int &cx, int &cy) {
    GdkWindow *root = gdk_get_default_root_window();
    int sw = gdk_window_get_width(root), sh = gdk_window_get_height(root);
    if (!g_tour.source) {
        g_tour.source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(g_tour.source), "probe file source");
        gtk_window_set_default_size(GTK_WINDOW(g_tour.source), 80, 60);
        gtk_window_move(GTK_WINDOW(g_tour.source), sw - 90, sh - 70);
        GtkWidget *box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(g_tour.source), box);
        GtkTargetEntry target{const_cast<gchar *>("text/uri-list"), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
        g_signal_connect(g_tour.source, "map-event", G_CALLBACK(on_source_mapped), nullptr);
        gtk_widget_show_all(g_tour.source);
    }
    cx = sw - 50;
    cy = sh - 40;
    return g_tour.source;
}

gboolean drag_tick(gpointer) {
    size_t at = g_tour.path_at++;
    if (at < g_tour.path.size()) {
        fake_motion(g_tour.path[at].first, g_tour.path[at].second);
        if (at == 1)
            fake_button(true);
        return G_SOURCE_CONTINUE;
    }
    if (at == g_tour.path.size() + 4) {
        fake_button(false);
        return G_SOURCE_CONTINUE;
    }
    if (at > g_tour.path.size() + 4) {
        after(1200);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean start_drag(gpointer) {
    int sx = 0, sy = 0, x = 0, y = 0;
    drag_source(sx, sy);
    place_from_answer("drag", x, y, &g_tour.drag_uri);
    g_tour.path.clear();
    g_tour.path.emplace_back(sx, sy);
    g_tour.path.emplace_back(sx, sy);
    const int steps = 24;
    for (int i = 1; i <= steps; ++i)
        g_tour.path.emplace_back(sx + (x - sx) * i / steps, sy + (y - sy) * i / steps);
    // A few moves over the target, so the page sees the drag arrive and accepts it.
    for (int i = 0; i < 4; ++i)
        g_tour.path.emplace_back(x + (i % 2), y);
    g_tour.path_at = 0;
    g_timeout_add(40, drag_tick, nullptr);
    return G_SOURCE_REMOVE;
}

// The drag starts once the server has mapped the source window (a press on an unmapped window
// starts nothing).
gboolean source_mapped_tick(gpointer) {
    g_tour.waited_ms += 50;
    if (g_tour.source_mapped) {
        start_drag(nullptr);
        return G_SOURCE_REMOVE;
    }
    if (g_tour.waited_ms > 10000) {
        line("PROBE-STEP-FAILED drag: the file source window was never mapped");
        after(0);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void drag() {
    int x = 0, y = 0;
    std::string uri;
    if (!place_from_answer("drag", x, y, &uri)) {
        line("PROBE-STEP-FAILED drag: no place and address in the last answer");
        after(0);
        return;
    }
    int sx = 0, sy = 0;
    drag_source(sx, sy);
    g_tour.waited_ms = 0;
    g_timeout_add(50, source_mapped_tick, nullptr);
}

// ---- resize, popups --------------------------------------------------------------------

gboolean resize_tick(gpointer) {
    GtkWidget *view = GTK_WIDGET(g_probe.view);
    bool done = gtk_widget_get_allocated_width(view) == g_tour.want_width &&
                gtk_widget_get_allocated_height(view) == g_tour.want_height;
    g_tour.waited_ms += 50;
    if (done || g_tour.waited_ms > 5000) {
        if (!done)
            line("PROBE-STEP-FAILED resize: the page is " + std::to_string(gtk_widget_get_allocated_width(view)) + "x" +
                 std::to_string(gtk_widget_get_allocated_height(view)));
        after(400);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool popup_loaded(WebKitWebView *view) {
    const char *uri = webkit_web_view_get_uri(view);
    return uri && *uri && !webkit_web_view_is_loading(view) && gtk_widget_get_mapped(GTK_WIDGET(view));
}

gboolean popup_tick(gpointer) {
    g_tour.waited_ms += 100;
    WebKitWebView *loaded = nullptr;
    for (WebKitWebView *view : g_tour.popups)
        if (popup_loaded(view))
            loaded = view;
    // Some time for the viewer to draw once its page has loaded.
    if (loaded && g_tour.waited_ms >= 1500) {
        GtkWidget *window = gtk_widget_get_toplevel(GTK_WIDGET(loaded));
        const char *title = GTK_IS_WINDOW(window) ? gtk_window_get_title(GTK_WINDOW(window)) : "";
        line("PROBE-POPUP " + std::to_string(g_tour.popups.size()) + " " + webkit_web_view_get_uri(loaded) + " | " +
             (title ? title : ""));
        save_window(window, g_tour.shot_path);
        after(0);
        return G_SOURCE_REMOVE;
    }
    if (g_tour.waited_ms > 20000) {
        line("PROBE-POPUP 0 none");
        after(0);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// ---- steps -------------------------------------------------------------------------------

void script_done(GObject *object, GAsyncResult *result, gpointer data) {
    auto *name = static_cast<std::string *>(data);
    g_tour.answer = script_answer(object, result);
    line("PROBE-RESULT " + *name + " " + g_tour.answer);
    delete name;
    after(0);
}

void next_step() {
    if (g_tour.next >= g_tour.steps.size()) {
        line("PROBE-DONE");
        return;
    }
    const auto &words = g_tour.steps[g_tour.next++].words;
    const std::string &kind = words[0];
    if (kind == "js" && words.size() == 3) {
        run_script(words[2], script_done, new std::string(words[1]));
    } else if (kind == "click") {
        click();
    } else if (kind == "drag") {
        drag();
    } else if (kind == "wheel" && words.size() == 3) {
        wheel(words[1], std::atoi(words[2].c_str()));
    } else if (kind == "resize" && words.size() == 3) {
        g_tour.want_width = std::stoi(words[1]);
        g_tour.want_height = std::stoi(words[2]);
        g_tour.waited_ms = 0;
        gtk_window_resize(GTK_WINDOW(g_probe.toplevel), g_tour.want_width, g_tour.want_height);
        g_timeout_add(50, resize_tick, nullptr);
    } else if (kind == "shot" && words.size() == 2) {
        save_window(g_probe.toplevel, words[1]);
        after(0);
    } else if (kind == "popup" && words.size() == 2) {
        g_tour.shot_path = words[1];
        g_tour.waited_ms = 0;
        g_timeout_add(100, popup_tick, nullptr);
    } else if (kind == "popups") {
        line("PROBE-POPUPS " + std::to_string(g_tour.popups.size()));
        after(0);
    } else if (kind == "close-popups") {
        for (WebKitWebView *view : g_tour.popups) {
            GtkWidget *window = gtk_widget_get_toplevel(GTK_WIDGET(view));
            if (GTK_IS_WINDOW(window) && gtk_widget_get_visible(window))
                gtk_window_close(GTK_WINDOW(window));
        }
        after(500);
    } else {
        line("PROBE-STEP-FAILED unknown step: " + kind);
        after(0);
    }
}

}  // namespace

void start_tour() {
    std::istringstream in(read_text(env("VAXO_PROBE_STEPS")));
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream words(text);
        Step step;
        std::string word;
        while (words >> word)
            step.words.push_back(word);
        if (!step.words.empty() && step.words[0][0] != '#')
            g_tour.steps.push_back(step);
    }
    after(300);
}

void tour_saw_second_view(WebKitWebView *view) { g_tour.popups.push_back(view); }
