// The shell's view, queried as an element tree: the dock's active item, the workspace and the
// inspector, the top strip's controls, the document attributes and the reuse of tiles.

#include "ui/shell/shell_view.h"

#include <gtest/gtest.h>

#include "app/shell_state.h"
#include "tests/shell/shell_support.h"
#include "ui/kit/icons.h"
#include "ui/render/query.h"

namespace kl {
namespace {

using testing::catalogueOf;
using ui::Element;
using ui::findByClass;
using ui::findFirst;

// Owns the element tree. The pointers that queries return point into it, so a test keeps the
// Rendered in a variable for as long as it uses them.
struct Rendered {
    ui::Screen screen;
    const Element& root() const { return screen.root; }
};

// Each call starts with a new cache, so no tile is reused between two renders. The reuse test
// calls shellView with its own cache instead.
Rendered render(const AppState& state) {
    ShellViewCache cache;
    return Rendered{shellScreen(state, cache)};
}

// Two tools, the home route and no selection. The locale is left at its default, which is why the
// labels expected below are Chinese unless a test sets another one.
AppState baseState() {
    AppState state;
    state.catalogue = catalogueOf({"ocr", "rename"});
    return state;
}

// Returns the label of each active item rather than the first, so comparing with a one-element
// list also proves that no second item is active. On the way it checks that aria-current agrees
// with the is-active class.
std::vector<std::string> activeDockLabels(const Element& root) {
    std::vector<std::string> labels;
    for (const Element* item : findByClass(root, "kl-dock-item")) {
        if (item->hasClass("is-active")) {
            labels.push_back(*item->attr("aria-label"));
            // A missing attribute reads as an empty string, so it fails the comparison instead of
            // dereferencing null.
            EXPECT_EQ(item->attr("aria-current") ? *item->attr("aria-current") : "", "page");
        } else {
            EXPECT_EQ(item->attr("aria-current"), nullptr);
        }
    }
    return labels;
}

TEST(ShellView, DockItemsFollowTheRouteAndTheLibraryCoversToolDetail) {
    const std::pair<Route, std::string_view> cases[] = {
        {homeRoute(), "首页"},
        {{RouteName::library, {}}, "工具库"},
        {toolDetailRoute("ocr"), "工具库"},
        {toolDetailRoute("not-in-catalogue"), "工具库"},
        {{RouteName::downloads, {}}, "下载管理"},
        {{RouteName::feedback, {}}, "用户反馈"},
        {{RouteName::settings, {}}, "设置中心"},
    };
    for (const auto& [route, label] : cases) {
        SCOPED_TRACE(std::string(label));
        // The route alone decides the active item: a detail route whose tool is not in the
        // catalogue still marks the library, although nothing gets selected.
        Rendered view = render(withRoute(baseState(), route));
        EXPECT_EQ(activeDockLabels(view.root()), std::vector<std::string>{std::string(label)});
    }
}

TEST(ShellView, DockItemsNavigateAndShowTheirRouteIcons) {
    Rendered view = render(baseState());
    std::vector<const Element*> items = findByClass(view.root(), "kl-dock-item");
    // Stops the test on a wrong count, because the loop indexes routes by item position and a
    // sixth item would read past the array.
    ASSERT_EQ(items.size(), 5u);
    const std::string_view routes[] = {"home", "library", "downloads", "feedback", "settings"};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(*items[i]->attr("data-kl-click"), "navigate");
        // The arguments are parsed before comparing, so the spacing of the JSON text does not
        // matter. For the first item the value is an object whose route is "home".
        EXPECT_EQ(parseJson(*items[i]->attr("data-kl-args")).value(),
                  Json({{"route", std::string(routes[i])}}));
        // The icon is a use element that refers to a glyph by fragment. The route name doubles as
        // the icon key that iconGlyph looks up.
        const Element* use = findFirst(*items[i], [](const Element& e) { return e.tag == "use"; });
        ASSERT_NE(use, nullptr);
        EXPECT_EQ(*use->attr("href"), "#kl-glyph-" + std::string(ui::kit::iconGlyph(routes[i])));
    }
}

TEST(ShellView, TheInspectorShowsWhileThereIsASelectedEntry) {
    AppState state = baseState();
    // The Rendered is a temporary that dies with this statement, so the result may be tested for
    // null but not kept.
    EXPECT_FALSE(findFirst(render(state).root(), [](const Element& e) {
        return e.hasClass("workspace-panel") && e.hasClass("has-inspector");
    }));
    EXPECT_TRUE(findByClass(render(state).root(), "kl-inspector-panel").empty());

    // Selected in the library, kept on another route; the inspector names tool and version.
    state = withSelectedTool(state, "rename");
    state = withRoute(state, Route{RouteName::settings, {}});
    Rendered view = render(state);
    const Element* panel =
        findFirst(view.root(), [](const Element& e) { return e.hasClass("workspace-panel"); });
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->hasClass("has-inspector"));
    std::vector<const Element*> inspectors = findByClass(view.root(), "kl-inspector-panel");
    ASSERT_EQ(inspectors.size(), 1u);
    // The accessible name is resolved against the whole tree, so the root is passed along with the
    // panel.
    EXPECT_EQ(ui::accessibleName(view.root(), *inspectors[0]), "工具详情检查面板");
    EXPECT_FALSE(ui::findByText(*inspectors[0], "工具 rename").empty());
    EXPECT_FALSE(ui::findByText(*inspectors[0], "1.2.0").empty());

    // The detail view of a tool the catalogue lacks: its empty state, no inspector.
    Rendered missing = render(withRoute(baseState(), toolDetailRoute("ghost")));
    EXPECT_TRUE(findByClass(missing.root(), "kl-inspector-panel").empty());
    EXPECT_FALSE(ui::findByText(missing.root(), "未选择工具").empty());
    EXPECT_FALSE(ui::findByText(missing.root(), "返回工具库").empty());
}

TEST(ShellView, DocumentAttributesFollowTheSettings) {
    AppState state = baseState();
    state.settings.locale = "en-US";
    state.settings.themeMode = "system";
    Rendered view = render(state);
    using Attrs = std::vector<std::pair<std::string, std::string>>;
    // The attributes are compared as an ordered list, lang before data-theme. The theme mode
    // "system" is passed on as it is, not resolved to a light or dark value.
    EXPECT_EQ(view.screen.documentAttributes, (Attrs{{"lang", "en-US"}, {"data-theme", "system"}}));
    EXPECT_FALSE(ui::findByText(view.root(), "Library").empty());
    EXPECT_TRUE(ui::findByText(view.root(), "工具库").empty());
}

TEST(ShellView, TopStripCarriesTheSearchTextSyncButtonAndLanguageSwitch) {
    AppState state = withSearchText(baseState(), "ocr");
    Rendered view = render(state);
    const Element* input = findFirst(view.root(), [](const Element& e) {
        // The id is tested for presence before it is read, since an input without one would give a
        // null pointer.
        return e.tag == "input" && e.attr("id") && *e.attr("id") == kCommandSearchId;
    });
    ASSERT_NE(input, nullptr);
    // The search text is a property, not an attribute, and std::get throws if the property holds
    // something other than a string.
    EXPECT_EQ(std::get<std::string>(*input->prop("value")), "ocr");
    EXPECT_EQ(*input->attr("data-kl-input"), "search");
    EXPECT_EQ(ui::accessibleName(view.root(), *input), "搜索工具");

    std::vector<const Element*> sync = ui::findByLabel(view.root(), "同步");
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(*sync[0]->attr("data-kl-click"), "sync");

    std::vector<const Element*> options = findByClass(view.root(), "language-button");
    ASSERT_EQ(options.size(), 2u);
    // The first option is active because baseState leaves the default locale. The second carries
    // the value it would switch to, en-US.
    EXPECT_TRUE(options[0]->hasClass("is-active"));
    EXPECT_FALSE(options[1]->hasClass("is-active"));
    EXPECT_EQ(parseJson(*options[1]->attr("data-kl-args")).value(), Json({{"value", "en-US"}}));
}

TEST(ShellView, TheAccountEntryOpensTheSignInDialogWhichCloses) {
    AppState state = baseState();
    Rendered closed = render(state);
    std::vector<const Element*> entry = findByClass(closed.root(), "account-entry");
    ASSERT_EQ(entry.size(), 1u);
    EXPECT_EQ(*entry[0]->attr("data-kl-click"), "openSignIn");
    // Text content joins the nested texts without separators, so the expected string runs the
    // entry's words together.
    EXPECT_EQ(ui::textContent(*entry[0]), "登录登录/注册未登录");
    EXPECT_TRUE(findByClass(closed.root(), "auth-dialog").empty());
    // Signed out: no footer.
    EXPECT_TRUE(findByClass(closed.root(), "dock-footer").empty());

    AppState opened = state;
    // The dialog depends on this flag in the state. Setting it on a copy leaves the signed-out
    // state as it was.
    opened.signInDialog.open = true;
    Rendered open = render(opened);
    std::vector<const Element*> dialogs = ui::findByRole(open.root(), "dialog");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(ui::accessibleName(open.root(), *dialogs[0]), "登录/注册");
    // The backdrop and the close button lead to the same action, but the backdrop names it in
    // data-kl-backdrop rather than data-kl-click.
    EXPECT_EQ(*findByClass(open.root(), "auth-dialog-backdrop")[0]->attr("data-kl-backdrop"),
              "closeSignIn");
    EXPECT_EQ(*ui::findByLabel(open.root(), "关闭")[0]->attr("data-kl-click"), "closeSignIn");
}

TEST(ShellView, TheLibraryListsTheCatalogueAsReusedTiles) {
    AppState state = withRoute(baseState(), Route{RouteName::library, {}});
    // One cache serves both shellView calls below. With a cache for each call, as in render, the
    // unchanged tile would be built again and the identity check would fail.
    ShellViewCache cache;
    Element first = shellView(state, textsFor(state), cache);
    std::vector<const Element*> tiles = findByClass(first, "kl-tool-tile");
    ASSERT_EQ(tiles.size(), 2u);
    // The name holds the visible name and meta line, then the primary action.
    EXPECT_EQ(ui::accessibleName(first, *tiles[0]),
              "选择工具: 工具 ocr · 可安装 · 文件工具 · 安装");
    // Compared as raw text here, so the compact form without spaces is part of the expectation.
    EXPECT_EQ(*tiles[0]->attr("data-kl-args"), R"({"toolId":"ocr"})");
    // The suffix matches the default icon key of testTool, not the tool id, which is "rename".
    EXPECT_TRUE(tiles[1]->hasClass("kl-tool-key-batch-rename"));

    // Returns the shared nodes of the first two tiles in the grid, so that two renders can be
    // compared by pointer identity rather than by content. A grid with fewer than two children
    // makes at() throw.
    auto tileNodes = [](const Element& root) {
        const Element* grid =
            findFirst(root, [](const Element& e) { return e.hasClass("tool-grid"); });
        return std::make_pair(grid->children.at(0).shared, grid->children.at(1).shared);
    };
    auto [ocr1, rename1] = tileNodes(first);
    // Both must be set before comparing: two null pointers are equal, and the reuse check below
    // would pass without any sharing.
    ASSERT_TRUE(ocr1 && rename1);

    // Selecting one tile rebuilds that tile only.
    AppState selected = withSelectedTool(state, "rename");
    Element second = shellView(selected, textsFor(selected), cache);
    auto [ocr2, rename2] = tileNodes(second);
    // The ocr tile has the same inputs in both renders, so the cache must hand back the same node.
    // The rename tile gains is-active and therefore needs a new one.
    EXPECT_EQ(ocr1, ocr2);
    EXPECT_NE(rename1, rename2);
    EXPECT_TRUE(rename2->hasClass("is-active"));

    // An empty catalogue: the empty state.
    AppState empty = withRoute(AppState{}, Route{RouteName::library, {}});
    // A default AppState has no tools and no search text, yet the library shows the same "no
    // matching tools" message.
    EXPECT_FALSE(ui::findByText(render(empty).root(), "没有匹配的工具").empty());
}

}  // namespace
}  // namespace kl
