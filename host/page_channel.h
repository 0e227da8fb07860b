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
// Only the top frame of a page of the interface origin (kitelane://app) takes part. The relay
// runs in a script world of its own, which the page's scripts cannot reach, and is only
// injected into that frame; the host also checks the view's address for every message.
// Other pages and frames can neither send nor receive. Nothing is queued: messages sent
// before the page has loaded are dropped, so the page announces itself first.

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitUserScript WebKitUserScript;

namespace kl::host {

class PageChannel {
public:
    using MessageHandler = std::function<void(std::string jsonText)>;

    // Installs the relay into the user content manager of `view`, whose scripts run in
    // newly loaded pages. Once the view is destroyed the channel falls silent. Messages are
    // delivered on the thread that runs the GLib main loop.
    PageChannel(WebKitWebView* view, MessageHandler onMessage);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // Delivers `jsonText` to the page when the view shows a page of the interface origin;
    // otherwise does nothing.
    void send(std::string_view jsonText);

private:
    WebKitWebView* m_view;
    WebKitUserContentManager* m_contentManager;
    MessageHandler m_onMessage;
    WebKitUserScript* m_relay = nullptr;
    unsigned long m_signalId = 0;
    unsigned long m_destroyId = 0;
};

}  // namespace kl::host
