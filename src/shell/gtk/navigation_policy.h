#pragma once
// The web view stays on the page's own origin: navigation anywhere else, and new windows on
// any other address, are refused.
#include <webkit2/webkit2.h>

namespace vaxo {

void connect_navigation_policy(WebKitWebView *view);

}  // namespace vaxo
