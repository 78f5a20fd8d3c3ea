#pragma once
// A page's request for a new window (the preview's pop-out, "在新窗口打开") on an address of the
// app's own origin opens a second window of the app, related to the first and under the same
// navigation policy; new windows anywhere else are refused by the navigation policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vaxo {

// parent: the main window; the new windows close with it.
void connect_new_windows(WebKitWebView *view, GtkWindow *parent);

}  // namespace vaxo
