#pragma once

// Keeps a web view on the interface origin. Every navigation of the view, in any of its
// frames, to an address outside kitelane://app is refused, and no new window is opened. A
// refused http or https address that the user followed (a link click or another user
// gesture) is handed to `openExternal` instead, which in the app opens the system browser;
// a script that tries to move the view gets nowhere.

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kl::host {

using ExternalOpener = std::function<void(const std::string& uri)>;

// Opens `uri` in the user's default browser; failures are written to the standard error
// stream.
ExternalOpener systemBrowserOpener();

// Guards `view` for as long as the view lives.
void guardNavigation(WebKitWebView* view, ExternalOpener openExternal);

// Whether a navigation to `uri` stays with the interface: the interface origin itself and
// nothing else (the interface has no frames, so no about:srcdoc or about:blank either).
bool isAllowedNavigation(const std::string& uri);

}  // namespace kl::host
