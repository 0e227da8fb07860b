#pragma once

// The message channel between the C++ interface and the script of the page (the render
// shim). Both directions carry JSON text:
//
//   page → host: the page runs
//       document.dispatchEvent(new CustomEvent('kitelane:send', {detail: jsonText}))
//     and the host's handler receives jsonText (only a string detail is carried);
//   host → page: send(jsonText) dispatches
//       new CustomEvent('kitelane:receive', {detail: jsonText})
//     on the page's document.
//
// The web process's end is the page bridge (host/page_bridge/page_bridge.cpp), a module
// WebKit loads into the view's web process: usePageBridge must have been called on the view's
// web context before its first page. The two ends exchange WebKit user messages
// (host/page_bridge_protocol.h), so this process never runs a JavaScript engine of its own.
//
// Only the top frame of a page of the interface origin (kitelane://app) takes part. The
// bridge relays in a script world of its own, which the page's scripts cannot reach; the host
// also checks the view's address for every message. Other pages and frames can neither send
// nor receive. Nothing is queued: messages sent before the page has loaded are dropped, so the
// page announces itself first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kl::host {

// The folder that holds the page bridge module (kPageBridgeModule) of an installed or built
// hub: beside the executable in a "web-extensions" folder (the build tree), else
// ../lib/kitelane-hub/web-extensions from the executable's folder (an installed hub).
// nullopt when neither holds it.
std::optional<std::filesystem::path> installedPageBridgeFolder();

// Has `context` load the page bridge from `folder` into its web processes. Call it before the
// context's first page.
void usePageBridge(WebKitWebContext* context, const std::filesystem::path& folder);

class PageChannel {
public:
    using MessageHandler = std::function<void(std::string jsonText)>;

    // Listens to the messages of `view`'s page bridge. Once the view is destroyed the channel
    // falls silent. Messages are delivered on the thread that runs the GLib main loop.
    PageChannel(WebKitWebView* view, MessageHandler onMessage);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // Delivers `jsonText` to the page when the view shows a page of the interface origin;
    // otherwise does nothing.
    void send(std::string_view jsonText);

private:
    WebKitWebView* m_view;
    MessageHandler m_onMessage;
    unsigned long m_signalId = 0;
    unsigned long m_destroyId = 0;
};

}  // namespace kl::host
