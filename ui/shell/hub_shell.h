#pragma once

// The interface of a running hub: the shell's view kept in step with the page, and the
// page's messages turned into state changes (docs/render-protocol.md).
//
//   page → shell   ready / route (location fragments), applied / resync (frame pacing),
//                  shortcut (F5: a catalogue sync), event (the controls' actions),
//                  viewport (the part of the library's grid on screen)
//   shell → page   frame / patch (Renderer), location (navigation)
//
// Start: the page's first "ready" carries the location fragment; the route is read from it.
// An empty fragment is replaced by the home route's without a new history entry, and once
// the local state has been loaded the shell navigates home once. (The catalogue sync at
// launch is HubApp's.)
//
// Navigation: navigate() computes the route's fragment; when the page shows it already the
// route is set directly, otherwise the page is asked to change its location and the route
// follows from the page's "route" message, so the window's history holds every view.
//
// close() ends the interface: the shell's timers are cancelled, the view stops following the
// state and later page messages are ignored.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/hub_app.h"
#include "app/route.h"
#include "base/json.h"
#include "base/lifetime.h"
#include "ui/render/renderer.h"
#include "ui/shell/shell_view.h"

namespace kl {

class HubShell {
public:
    using Send = std::function<void(const std::string& message)>;

    // `send` delivers a message to the page. The app must outlive the shell.
    HubShell(HubApp& app, Send send);
    ~HubShell();
    HubShell(const HubShell&) = delete;
    HubShell& operator=(const HubShell&) = delete;

    // One message from the page (JSON text). Text that is not a JSON object is ignored.
    void receive(std::string_view jsonText);

    void navigate(const Route& route);
    void selectTool(std::string_view toolId);

    void close();

    const ui::Renderer& renderer() const { return m_renderer; }

    // What a page that loads now should show before it has announced itself: the current
    // screen and a token that names it, once the local state has been read (nullopt before,
    // and after close()). A page served with it announces the token in its "ready"; the shell
    // then sends what changed since as a patch instead of a whole frame.
    struct ServedScreen {
        ui::Screen screen;
        std::string token;
    };
    std::optional<ServedScreen> screenForNewPage();
    // The page's location fragment as last reported or asked for; nullopt before the page
    // announced itself.
    const std::optional<std::string>& fragment() const { return m_fragment; }

private:
    void pageReady(std::string fragment);
    void locationChanged(std::string fragment);
    void handleEvent(const Json& message);
    void sendLocation(const std::string& fragment, bool replace);
    void localStateLoaded();
    void navigateHomeOnceWhenStarted();
    void setRoute(const Route& route);

    HubApp& m_app;
    Send m_send;
    ShellViewCache m_cache;
    ui::Renderer m_renderer;
    Store<AppState>::ObserverId m_observer = 0;
    std::optional<std::string> m_fragment;
    bool m_pageSeen = false;
    bool m_loaded = false;
    bool m_startHadNoFragment = false;
    bool m_navigatedHome = false;
    bool m_closed = false;
    // The screen last served to a loading page, until a page announces it.
    std::optional<ServedScreen> m_served;
    std::uint64_t m_servedCount = 0;
    LifetimeGuard m_lifetime;
};

}  // namespace kl
