// Routes from location fragments and back.

#include "app/route.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

struct FragmentCase {
    std::string_view fragment;
    Route route;
};

TEST(RouteFromFragment, ReadsTheTable) {
    const FragmentCase cases[] = {
        {"", homeRoute()},
        {"#", homeRoute()},
        {"/", homeRoute()},
        {"#/home", homeRoute()},
        {"/library", {RouteName::library, {}}},
        {"#/downloads", {RouteName::downloads, {}}},
        {"/feedback", {RouteName::feedback, {}}},
        {"/settings", {RouteName::settings, {}}},
        // Without the slash, and with empty parts, the name still counts.
        {"#library", {RouteName::library, {}}},
        {"//library//", {RouteName::library, {}}},
        // Names are compared exactly; unknown names and the bare detail prefix are home.
        {"#/Home", homeRoute()},
        {"#/nothing", homeRoute()},
        {"#/tools/", homeRoute()},
        {"#/tools", homeRoute()},
        {"#/toolDetail", homeRoute()},
        // A second part after another route is ignored, a third after a tool id too.
        {"#/library/extra", {RouteName::library, {}}},
        {"#/tools/ocr/extra", toolDetailRoute("ocr")},
        // The tool id is percent-decoded after splitting, so %2F stays inside the id.
        {"#/tools/a%2Fb", toolDetailRoute("a/b")},
        {"#/tools/%E6%88%AA%E5%9B%BE", toolDetailRoute("截图")},
        {"#/tools/a%20b%21", toolDetailRoute("a b!")},
        {"#/tools/截图", toolDetailRoute("截图")},
        // Undecodable ids: a cut escape, a non-hex escape, bytes that are not UTF-8.
        {"#/tools/%", homeRoute()},
        {"#/tools/a%2", homeRoute()},
        {"#/tools/%zz", homeRoute()},
        {"#/tools/%FF", homeRoute()},
        {"#/tools/%C0%AF", homeRoute()},
        {"#/tools/%ED%A0%80", homeRoute()},
        {"#/tools/%E6%88", homeRoute()},
    };
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(std::string(c.fragment));
        EXPECT_EQ(routeFromFragment(c.fragment), c.route);
    }
}

TEST(FragmentOf, NamesTheRouteAndEncodesToolIds) {
    const std::pair<Route, std::string_view> cases[] = {
        {homeRoute(), "/home"},
        {{RouteName::library, {}}, "/library"},
        {{RouteName::settings, {}}, "/settings"},
        {toolDetailRoute("ocr"), "/tools/ocr"},
        {toolDetailRoute("a/b"), "/tools/a%2Fb"},
        {toolDetailRoute("a b#?%"), "/tools/a%20b%23%3F%25"},
        {toolDetailRoute("-_.!~*'()"), "/tools/-_.!~*'()"},
        {toolDetailRoute("截图"), "/tools/%E6%88%AA%E5%9B%BE"},
    };
    for (const auto& [route, fragment] : cases) {
        SCOPED_TRACE(std::string(fragment));
        EXPECT_EQ(fragmentOf(route), fragment);
        EXPECT_EQ(routeFromFragment(fragmentOf(route)), route);
    }
}

TEST(RouteNames, TextsRoundTrip) {
    for (RouteName name : {RouteName::home, RouteName::library, RouteName::toolDetail,
                           RouteName::downloads, RouteName::feedback, RouteName::settings}) {
        EXPECT_EQ(routeNameFromText(routeNameText(name)), name);
    }
    EXPECT_EQ(routeNameFromText("Library"), std::nullopt);
}

}  // namespace
}  // namespace kl
