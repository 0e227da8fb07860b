/*
 * Decides where the view may go: guardNavigation connects decide to the view's policy signal, and
 * decide settles navigation and new-window requests itself. A navigation to an interface address
 * loads in the view; the rest are refused, and some of those then go to the opener stored with the
 * signal connection.
 */
#include "host/navigation_guard.h"

#include <iostream>

#include <webkit2/webkit2.h>

#include "host/asset_scheme.h"

namespace kl::host {

namespace {

// A text without a scheme, the empty one included, parses to null and counts as no web address.
// Letter case is ignored, so HTTPS passes too.
bool isWebAddress(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                                     g_ascii_strcasecmp(scheme, "https") == 0);
    g_free(scheme);
    return web;
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer data) {
    // FALSE leaves other decisions, such as those about responses, to WebKit's default handling;
    // TRUE further down tells it that the decision is settled here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = target ? target : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAllowedNavigation(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // A new-window request for an interface address also ends up here: it is refused, and
    // isWebAddress keeps it from the opener.
    bool followedByUser = webkit_navigation_action_get_navigation_type(action) ==
                              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                          webkit_navigation_action_is_user_gesture(action);
    webkit_policy_decision_ignore(decision);
    const auto& openExternal = *static_cast<ExternalOpener*>(data);
    if (followedByUser && isWebAddress(uri) && openExternal) {
        openExternal(uri);
    }
    return TRUE;
}

}  // namespace

ExternalOpener systemBrowserOpener() {
    return [](const std::string& uri) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
            std::cerr << "Kitelane Hub: cannot open " << uri << ": "
                      << (error ? error->message : "unknown error") << "\n";
            g_clear_error(&error);
        }
    };
}

bool isAllowedNavigation(const std::string& uri) {
    return isInterfaceUri(uri);
}

void guardNavigation(WebKitWebView* view, ExternalOpener openExternal) {
    // The connection owns this heap copy of the opener; the closure notify deletes it once the
    // handler is gone, so decide can use it whenever it runs.
    g_signal_connect_data(
        view, "decide-policy", G_CALLBACK(decide), new ExternalOpener(std::move(openExternal)),
        [](gpointer data, GClosure*) { delete static_cast<ExternalOpener*>(data); },
        static_cast<GConnectFlags>(0));
}

}  // namespace kl::host
