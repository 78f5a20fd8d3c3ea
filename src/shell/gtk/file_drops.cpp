#include "shell/gtk/file_drops.h"

#include <string>
#include <vector>

#include "core/json.h"
#include "shell/gtk/uri_schemes.h"

namespace vaxo {

namespace {

constexpr const char *kPathsKey = "vaxo-dropped-paths";
constexpr const char *kDroppedKey = "vaxo-drop-pending";

using Paths = std::vector<std::string>;

// Local files only: a file URI with no host or "localhost", as a UTF-8 path (the page keeps
// text; a name that is not UTF-8 cannot be handed over).
Paths local_paths(GtkSelectionData *data) {
    Paths paths;
    gchar **uris = gtk_selection_data_get_uris(data);
    for (gchar **uri = uris; uri && *uri; ++uri) {
        gchar *host = nullptr;
        gchar *path = g_filename_from_uri(*uri, &host, nullptr);
        bool local = path && (!host || !*host || g_strcmp0(host, "localhost") == 0);
        if (local && g_utf8_validate(path, -1, nullptr))
            paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    g_strfreev(uris);
    return paths;
}

void hand_over(WebKitWebView *view, const Paths &paths) {
    const char *page = webkit_web_view_get_uri(view);
    if (paths.empty() || !page || !is_app_origin_uri(page))
        return;
    // The paths travel as JSON text, which the page parses.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "json", g_variant_new_string(dump_compact(Json(paths)).c_str()));
    static constexpr const char *kBody =
        "window.dispatchEvent(new CustomEvent('vaxo-file-drop', { detail: { paths: JSON.parse(json) } }));";
    webkit_web_view_call_async_javascript_function(view, kBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

// The web view asks for the data while the drag moves over it; the paths wait on the drag.
void on_data_received(GtkWidget *widget, GdkDragContext *context, gint, gint, GtkSelectionData *data, guint, guint,
                      gpointer) {
    Paths paths = local_paths(data);
    if (paths.empty())
        return;
    // A drop that came before its data is handed over now.
    if (g_object_get_data(G_OBJECT(context), kDroppedKey)) {
        g_object_set_data(G_OBJECT(context), kDroppedKey, nullptr);
        hand_over(WEBKIT_WEB_VIEW(widget), paths);
        return;
    }
    g_object_set_data_full(G_OBJECT(context), kPathsKey, new Paths(std::move(paths)),
                           [](gpointer p) { delete static_cast<Paths *>(p); });
}

// Runs before the web view's own drop, whose page event then finds the paths in place.
gboolean on_drop(GtkWidget *widget, GdkDragContext *context, gint, gint, guint, gpointer) {
    auto *paths = static_cast<Paths *>(g_object_get_data(G_OBJECT(context), kPathsKey));
    if (paths) {
        hand_over(WEBKIT_WEB_VIEW(widget), *paths);
        g_object_set_data(G_OBJECT(context), kPathsKey, nullptr);
    } else {
        g_object_set_data(G_OBJECT(context), kDroppedKey, GINT_TO_POINTER(1));
    }
    return FALSE;  // the web view goes on with the drop
}

}  // namespace

void connect_file_drops(WebKitWebView *view) {
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
}

}  // namespace vaxo
