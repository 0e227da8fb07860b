#pragma once

// Routes: which view the workspace shows. The route lives in the location fragment of the
// page ("#/library", "#/tools/<id>"), so the window's history moves between views.
//
// Reading a fragment: the leading "#" is dropped (an empty fragment reads as "/home"), the
// rest is split at "/" with empty parts dropped. "tools" followed by a second part is the
// detail view of the tool whose id is that part, percent-decoded; one of the five view names
// is that view; anything else is home. Parts after those are ignored. A tool id that is not
// valid percent-encoding of UTF-8 text reads as home, so a hand-edited address can never stop
// the hub.

#include <optional>
#include <string>
#include <string_view>

namespace kl {

enum class RouteName { home, library, toolDetail, downloads, feedback, settings };

struct Route {
    RouteName name = RouteName::home;
    std::string toolId;  // toolDetail only

    bool operator==(const Route&) const = default;
};

// "home", "library", "toolDetail", "downloads", "feedback", "settings".
std::string_view routeNameText(RouteName name);
// The route name a text names (exactly, case-sensitive); nullopt for any other text.
std::optional<RouteName> routeNameFromText(std::string_view text);

Route homeRoute();
Route toolDetailRoute(std::string toolId);

// The route a location fragment stands for (with or without its leading "#").
[[nodiscard]] Route routeFromFragment(std::string_view fragment);

// The fragment of a route, without "#": "/tools/" and the percent-encoded id for the detail
// view, "/" and the name for the others.
[[nodiscard]] std::string fragmentOf(const Route& route);

}  // namespace kl
