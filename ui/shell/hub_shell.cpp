/*
 * Connects a page with the hub's state: messages from the page arrive as JSON text and become
 * store updates, navigation or calls on the app, and a store change tells the renderer that its
 * view is out of date. A view change normally makes a round trip, in which the shell asks for a
 * new location and sets the route when the page reports it. The start waits for two events that
 * may come in either order, the page's first ready message and the loaded local state. Closing is
 * final: once m_closed is set, the public calls return without acting.
 */
#include "ui/shell/hub_shell.h"

#include <algorithm>
#include <charconv>

#include "app/shell_state.h"
#include "ui/kit/icons.h"
#include "ui/shell/account_events.h"

namespace kl {

// A store change only invalidates; the screen is built when the renderer calls back, from the
// state of that moment. Several changes before that call therefore end up in one screen.
HubShell::HubShell(HubApp& app, Send send)
    : m_app(app),
      m_send(std::move(send)),
      m_renderer(
          app.ports().loop, [this] { return shellScreen(m_app.state(), m_cache); },
          [this](const std::string& message) {
              if (!m_closed) {
                  m_send(message);
              }
          },
          std::string(ui::kit::iconSymbols())) {
    m_observer = m_app.store().observe([this](const AppState&, const AppState&) {
        if (!m_closed) {
            m_renderer.invalidate();
        }
    });
    m_app.toolActions().setNavigation(
        [this](std::string_view name) {
            // A name alone cannot open the detail view, which also needs a tool id, so toolDetail
            // is turned away like an unknown name.
            if (std::optional<RouteName> route = routeNameFromText(name);
                route && *route != RouteName::toolDetail) {
                navigate(Route{*route, {}});
            }
        },
        [this](std::string_view toolId) { selectTool(toolId); });
    // Registered last because the action runs inside this call when the state is already loaded,
    // and it may navigate.
    m_app.whenLocalStateLoaded(m_lifetime.guard([this] { localStateLoaded(); }));
}

HubShell::~HubShell() {
    m_lifetime.end();
    close();
}

void HubShell::close() {
    if (m_closed) {
        return;
    }
    // Set before the teardown calls, so anything they trigger through the renderer or navigate()
    // already finds the shell closed.
    m_closed = true;
    m_app.store().unobserve(m_observer);
    m_app.toolActions().setNavigation(nullptr, nullptr);
    m_app.closeInterface();
}

void HubShell::receive(std::string_view jsonText) {
    if (m_closed) {
        return;
    }
    Result<Json, std::string> parsed = parseJson(jsonText);
    if (!parsed || !parsed.value().is_object()) {
        return;
    }
    const Json& message = parsed.value();
    std::optional<std::string> type = jsonString(message, "type");
    if (!type) {
        return;
    }
    if (*type == "ready") {
        // The route first, so that the whole frame the renderer sends shows it.
        pageReady(jsonString(message, "fragment").value_or(""));
        // The token ties the page to the screen it was served with. On a match the renderer is
        // told that the page shows that screen; with a missing or outdated token it gets the ready
        // message itself.
        std::optional<std::string> served = jsonString(message, "served");
        if (served && m_served && *served == m_served->token) {
            m_renderer.pageShows(std::move(m_served->screen));
        } else {
            m_renderer.receive(message);
        }
        // Dropped on either path, so a served screen can match at most one ready message and is
        // not used again after the move.
        m_served.reset();
    } else if (*type == "applied" || *type == "resync") {
        m_renderer.receive(message);
    } else if (*type == "route") {
        locationChanged(jsonString(message, "fragment").value_or(""));
    } else if (*type == "shortcut") {
        if (jsonString(message, "name") == "sync") {
            m_app.syncCatalogue();
        }
    } else if (*type == "event") {
        handleEvent(message);
    } else if (*type == "viewport") {
        if (jsonString(message, "name") == kLibraryGridViewport) {
            // Limits the value before the cast, because converting a double outside int's range is
            // undefined. A missing number or -5 gives 0, 12.7 gives 12 and 5e12 gives 1000000000.
            auto number = [&message](const char* name) {
                return static_cast<int>(
                    std::clamp(jsonNumber(message, name).value_or(0.0), 0.0, 1e9));
            };
            GridViewport viewport{number("start"), number("end"), number("columns")};
            m_app.store().update(
                [viewport](const AppState& state) { return withLibraryGrid(state, viewport); });
        }
    }
}

std::optional<HubShell::ServedScreen> HubShell::screenForNewPage() {
    if (m_closed || !m_app.state().localStateLoaded) {
        return std::nullopt;
    }
    // The first token is "1", the next "2". Only the latest screen is kept, so a page still
    // loading with "1" after "2" was issued no longer matches.
    m_served = ServedScreen{shellScreen(m_app.state(), m_cache), std::to_string(++m_servedCount)};
    return m_served;
}

// Settles the fragment, then sets the route from it. An empty one becomes the home route's on the
// first ready message and the current route's on later ones, so a page that restarts while the
// library is open is sent "/library".
void HubShell::pageReady(std::string fragment) {
    if (!m_pageSeen) {
        m_pageSeen = true;
        if (fragment.empty()) {
            m_startHadNoFragment = true;
            fragment = fragmentOf(homeRoute());
            sendLocation(fragment, true);
        }
    } else if (fragment.empty()) {
        // The page started again without a fragment: it keeps showing the current view.
        fragment = fragmentOf(m_app.state().route);
        sendLocation(fragment, true);
    }
    // From here on navigate() has a fragment to compare with and goes through the page's location.
    m_fragment = fragment;
    setRoute(routeFromFragment(fragment));
    navigateHomeOnceWhenStarted();
}

void HubShell::locationChanged(std::string fragment) {
    m_fragment = fragment;
    setRoute(routeFromFragment(fragment));
}

// m_loaded remembers the event in case the page has not announced itself yet; pageReady() then
// repeats the check.
void HubShell::localStateLoaded() {
    m_loaded = true;
    navigateHomeOnceWhenStarted();
}

// Called from both start events, so whichever comes second passes the test. A page that started
// with a fragment such as "/settings" keeps its view.
void HubShell::navigateHomeOnceWhenStarted() {
    if (m_loaded && m_pageSeen && m_startHadNoFragment && !m_navigatedHome) {
        m_navigatedHome = true;
        navigate(homeRoute());
    }
}

void HubShell::navigate(const Route& route) {
    if (m_closed) {
        return;
    }
    std::string fragment = fragmentOf(route);
    // Before the page has announced itself there is no location to change; its first
    // fragment then decides.
    if (!m_fragment || *m_fragment == fragment) {
        setRoute(route);
        return;
    }
    // Stored before the page answers, so asking for the same route again meanwhile takes the
    // branch above and sends no second location message.
    m_fragment = fragment;
    sendLocation(fragment, false);
}

void HubShell::selectTool(std::string_view toolId) {
    if (m_closed) {
        return;
    }
    m_app.store().update(
        [id = std::string(toolId)](const AppState& state) { return withSelectedTool(state, id); });
}

void HubShell::setRoute(const Route& route) {
    m_app.store().update([route](const AppState& state) { return withRoute(state, route); });
}

// `replace` is true only where pageReady() fills in an empty fragment; navigate() passes false, so
// the view gets a history entry of its own.
void HubShell::sendLocation(const std::string& fragment, bool replace) {
    Json message = Json::object();
    message["type"] = "location";
    message["fragment"] = fragment;
    message["replace"] = replace;
    m_send(toJsonText(message));
}

// Picks the work by action name. A missing argument means the event is dropped without an answer,
// and a name not matched here goes to handleAccountEvent() with the whole message, since some of
// its actions need more than `args`.
void HubShell::handleEvent(const Json& message) {
    std::optional<std::string> action = jsonString(message, "action");
    if (!action) {
        return;
    }
    static const Json kNoArgs = Json::object();
    // Missing or non-object arguments become an empty object, so the branches can look up members
    // without checking first.
    const Json* found = jsonMember(message, "args");
    const Json& args = jsonIsObject(found) ? *found : kNoArgs;

    if (*action == shell_action::kNavigate) {
        std::optional<RouteName> name = routeNameFromText(jsonString(args, "route").value_or(""));
        if (!name) {
            return;
        }
        if (*name == RouteName::toolDetail) {
            std::optional<std::string> toolId = jsonString(args, "toolId");
            if (toolId && !toolId->empty()) {
                navigate(toolDetailRoute(*toolId));
            }
            return;
        }
        navigate(Route{*name, {}});
    } else if (*action == shell_action::kSearch) {
        // The typed text is the control's value, so it is read from the message itself and not
        // from `args`.
        if (std::optional<std::string> value = jsonString(message, "value")) {
            m_app.store().update(
                [text = *value](const AppState& state) { return withSearchText(state, text); });
        }
    } else if (*action == shell_action::kSync) {
        m_app.syncCatalogue();
    } else if (*action == shell_action::kSetLocale) {
        if (std::optional<std::string> locale = jsonString(args, "value")) {
            m_app.store().update(
                [locale = *locale](const AppState& state) { return withLocale(state, locale); });
        }
    } else if (*action == shell_action::kSelectTool) {
        if (std::optional<std::string> toolId = jsonString(args, "toolId")) {
            selectTool(*toolId);
        }
    } else if (*action == shell_action::kToolAction) {
        std::optional<std::string> kind = jsonString(args, "kind");
        std::optional<std::string> toolId = jsonString(args, "toolId");
        if (kind && toolId) {
            // Selects the tool, then runs the action (install and update show the downloads).
            m_app.toolActions().run(*kind, *toolId);
        }
    } else if (*action == shell_action::kSetCategoryFilter) {
        if (std::optional<std::string> value = jsonString(args, "value")) {
            m_app.store().update([value = *value](const AppState& state) {
                return withCategoryFilter(state, value);
            });
        }
    } else if (*action == shell_action::kSetStatusFilter) {
        if (std::optional<std::string> value = jsonString(args, "value")) {
            m_app.store().update(
                [value = *value](const AppState& state) { return withStatusFilter(state, value); });
        }
    } else if (*action == shell_action::kSetTheme) {
        if (std::optional<std::string> value = jsonString(args, "value")) {
            m_app.store().update(
                [value = *value](const AppState& state) { return withThemeMode(state, value); });
        }
    } else if (*action == shell_action::kFreeKeptVersions) {
        m_app.toolActions().freeKeptVersions();
    } else if (*action == shell_action::kPauseDownload) {
        if (std::optional<std::string> taskId = jsonString(args, "taskId")) {
            m_app.toolActions().pause(*taskId);
        }
    } else if (*action == shell_action::kResumeDownload) {
        if (std::optional<std::string> taskId = jsonString(args, "taskId")) {
            m_app.toolActions().resume(*taskId);
        }
    } else if (*action == shell_action::kSetParallelDownloads) {
        std::optional<std::string> value = jsonString(args, "value");
        int count = 0;
        // Empty text, letters or a number too large for int give an error code, and the setting
        // stays as it was.
        if (value && std::from_chars(value->data(), value->data() + value->size(), count).ec ==
                         std::errc()) {
            m_app.store().update(
                [count](const AppState& state) { return withMaxParallelDownloads(state, count); });
        }
    } else if (*action == shell_action::kSetDownloadSpeedLimit) {
        std::optional<std::string> value = jsonString(args, "value");
        // Parsing into an unsigned type also refuses a minus sign, so "-1" changes nothing.
        std::uint64_t cap = 0;
        if (value &&
            std::from_chars(value->data(), value->data() + value->size(), cap).ec == std::errc()) {
            m_app.store().update(
                [cap](const AppState& state) { return withDownloadSpeedLimit(state, cap); });
        }
    } else if (*action == shell_action::kOpenLibrary) {
        // Cleared before navigating, so the old filters are already gone when the route changes.
        m_app.store().update(
            [](const AppState& state) { return withLibraryFiltersCleared(state); });
        navigate(Route{RouteName::library, {}});
    } else {
        handleAccountEvent(m_app, *action, message, args);
    }
}

}  // namespace kl
