/*
 * Translates between routes and location fragments. Both directions use one name table, except for
 * the detail view, which has the "tools" form of its own; whatever cannot be read becomes the home
 * route.
 */
#include "app/route.h"

#include <array>
#include <vector>

#include "base/encoding.h"

namespace kl {

namespace {

// Indexed by the value of RouteName, so the order must match the enum; a new route needs its name
// at the same position.
constexpr std::array<std::string_view, 6> kRouteNames{"home",      "library",  "toolDetail",
                                                      "downloads", "feedback", "settings"};

}  // namespace

std::string_view routeNameText(RouteName name) {
    return kRouteNames[static_cast<std::size_t>(name)];
}

std::optional<RouteName> routeNameFromText(std::string_view text) {
    for (std::size_t i = 0; i < kRouteNames.size(); ++i) {
        if (kRouteNames[i] == text) {
            return static_cast<RouteName>(i);
        }
    }
    return std::nullopt;
}

Route homeRoute() {
    return Route{};
}

Route toolDetailRoute(std::string toolId) {
    return Route{RouteName::toolDetail, std::move(toolId)};
}

Route routeFromFragment(std::string_view fragment) {
    if (!fragment.empty() && fragment.front() == '#') {
        fragment.remove_prefix(1);
    }
    std::vector<std::string_view> parts;
    // Stops at two non-empty parts: "#//tools//a%20b/x" gives "tools" and "a%20b", and "x" is
    // never looked at.
    while (!fragment.empty() && parts.size() < 2) {
        std::size_t slash = fragment.find('/');
        std::string_view part = fragment.substr(0, slash);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        fragment.remove_prefix(slash + 1);
    }
    if (parts.empty()) {
        return homeRoute();
    }
    if (parts[0] == "tools") {
        if (parts.size() < 2) {
            return homeRoute();
        }
        // Decoded after the split, so an encoded slash stays inside the id: "tools/a%2Fb" is the
        // tool "a/b".
        std::optional<std::string> id = decodeUriComponent(parts[1]);
        return id ? toolDetailRoute(std::move(*id)) : homeRoute();
    }
    std::optional<RouteName> name = routeNameFromText(parts[0]);
    // "toolDetail" is a route name but not a fragment: the detail view is "tools/<id>".
    if (!name || *name == RouteName::toolDetail) {
        return homeRoute();
    }
    return Route{*name, {}};
}

std::string fragmentOf(const Route& route) {
    if (route.name == RouteName::toolDetail) {
        // An empty id gives "/tools/", which reads back as home.
        return "/tools/" + encodeUriComponent(route.toolId);
    }
    return "/" + std::string(routeNameText(route.name));
}

}  // namespace kl
