#pragma once
// Files dragged onto the window from the file manager. The web view keeps the dropped files'
// addresses from the page, so the shell hands the page their local paths itself: the event
// "vaxo-file-drop" on the page's window, with detail.paths, as the drop happens. The page then
// takes a path as it takes a picked one.
#include <webkit2/webkit2.h>

namespace vaxo {

void connect_file_drops(WebKitWebView *view);

}  // namespace vaxo
