/*
 * Posts work to a GLib main context as one-shot idle sources at default priority, so each piece
 * runs on the thread iterating that context, after earlier posts. The context stays referenced for
 * the dispatcher's lifetime.
 */
#include "shell/gtk/main_loop_dispatcher.h"

namespace vaxo {

namespace {
gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
}
void drop(gpointer data) { delete static_cast<std::function<void()> *>(data); }
}  // namespace

MainLoopDispatcher::MainLoopDispatcher(GMainContext *context)
    : m_context(g_main_context_ref(context ? context : g_main_context_default())) {}

MainLoopDispatcher::~MainLoopDispatcher() { g_main_context_unref(m_context); }

void MainLoopDispatcher::post(std::function<void()> work) {
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // drop frees the heap copy of the work when the source is destroyed, whether or not it ever
    // ran.
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), drop);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

}  // namespace vaxo
