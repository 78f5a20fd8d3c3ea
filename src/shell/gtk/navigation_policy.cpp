#include "shell/gtk/navigation_policy.h"

#include <string>

#include "shell/gtk/uri_schemes.h"

namespace vaxo {

namespace {

bool allowed_navigation(const std::string &uri) {
    // Empty frames (about:blank, srcdoc) carry no content of their own.
    return is_app_origin_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A new window only ever shows a page of the app itself (the second window, new_windows.h).
    bool allowed = uri && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? is_app_origin_uri(uri)
                                                                                 : allowed_navigation(uri));
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

}  // namespace

void connect_navigation_policy(WebKitWebView *view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace vaxo
