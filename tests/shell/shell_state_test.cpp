// The shell's view state rules: routes select, stale selections clear, language and dialogs.

#include "app/shell_state.h"

#include <gtest/gtest.h>

#include "app/catalogue_wiring.h"
#include "tests/shell/shell_support.h"

namespace kl {
namespace {

using testing::catalogueOf;

// Fields other than the catalogue keep their AppState defaults, so these tests start with no tool
// selected.
AppState stateWith(Catalogue catalogue) {
    AppState state;
    state.catalogue = std::move(catalogue);
    return state;
}

TEST(Selection, TheDetailRouteSelectsItsToolAndTheSelectionStaysAfterwards) {
    AppState state =
        withRoute(stateWith(catalogueOf({"ocr", "rename"})), toolDetailRoute("rename"));
    EXPECT_EQ(state.selectedToolId, "rename");
    ASSERT_TRUE(selectedEntry(state));
    EXPECT_EQ(selectedEntry(state)->manifest->id, "rename");

    // The selection is stored apart from the route, so leaving the detail route for one without a
    // tool id must not clear it.
    state = withRoute(state, Route{RouteName::settings, {}});
    EXPECT_EQ(state.route.name, RouteName::settings);
    EXPECT_EQ(state.selectedToolId, "rename");
    EXPECT_EQ(selectedEntry(state)->manifest->id, "rename");
}

// The route is kept even when its tool is unknown, but the id is not copied into selectedToolId,
// which holds only ids the catalogue had when it was set.
TEST(Selection, ADetailRouteOfAnUnknownToolShowsNothingUntilTheCatalogueHoldsIt) {
    AppState state = withRoute(stateWith(catalogueOf({"ocr"})), toolDetailRoute("later"));
    EXPECT_EQ(state.route, toolDetailRoute("later"));
    EXPECT_EQ(state.selectedToolId, "");
    EXPECT_FALSE(selectedEntry(state));

    // A sync that brings the tool: the detail route's tool becomes the selected entry.
    state.catalogue = catalogueOf({"ocr", "later"});
    // Only the catalogue was replaced, so selectedToolId is still empty here. The entry has to be
    // found through the tool id in the route.
    ASSERT_TRUE(selectedEntry(state));
    EXPECT_EQ(selectedEntry(state)->manifest->id, "later");
}

TEST(Selection, ASyncThatDropsTheSelectedToolClearsIt) {
    AppState state = withSelectedTool(stateWith(catalogueOf({"ocr", "rename"})), "rename");
    ASSERT_EQ(state.selectedToolId, "rename");

    std::vector<ToolManifest> kept = {testing::testTool("ocr")};
    // The updater captures its list by value and passes the current runtime through, so it can run
    // for both syncs below and changes nothing but the manifests.
    CatalogueUpdater dropRename = [kept](const CataloguePair& current) {
        return CataloguePair{kept, current.runtime};
    };
    AppState after = withCatalogueSync(state, dropRename);
    EXPECT_EQ(after.selectedToolId, "");
    EXPECT_FALSE(selectedEntry(after));

    // A sync that keeps it keeps the selection.
    AppState kept2 = withCatalogueSync(withSelectedTool(after, "ocr"), dropRename);
    EXPECT_EQ(kept2.selectedToolId, "ocr");
}

TEST(Selection, SelectingAToolTheCatalogueLacksSelectsNothing) {
    AppState state = withSelectedTool(stateWith(catalogueOf({"ocr"})), "ghost");
    EXPECT_EQ(state.selectedToolId, "");
}

TEST(SelectedEntry, PairsTheManifestWithItsStoredStateOrTheDefault) {
    AppState state = withSelectedTool(stateWith(catalogueOf({"ocr"})), "ocr");
    EXPECT_EQ(selectedEntry(state)->state.status, ToolStatusKind::Available);
    EXPECT_EQ(selectedEntry(state)->state.latestVersion, "1.2.0");

    ToolLifecycleState stored;
    stored.toolId = "ocr";
    stored.status = ToolStatusKind::Installed;
    stored.installedVersion = "1.0.0";
    // selectedEntry works from the state on each call, so the pushed record replaces the default
    // at once: ocr goes from Available to Installed.
    state.runtime.lifecycleStates.push_back(stored);
    EXPECT_EQ(selectedEntry(state)->state, stored);
}

TEST(ViewState, ChangesThatChangeNothingReturnTheSameState) {
    AppState state = stateWith(catalogueOf({"ocr"}));
    state.settings.locale = "zh-CN";
    // The no-ops are: the locale already set, an unsupported one, a known one in the wrong case
    // (locales match exactly), the default route, and an empty search and selection when both are
    // already empty.
    const AppState unchanged[] = {
        withLocale(state, "zh-CN"),    withLocale(state, "fr-FR"), withLocale(state, "en-us"),
        withRoute(state, homeRoute()), withSearchText(state, ""),  withSelectedTool(state, ""),
    };
    for (const AppState& after : unchanged) {
        EXPECT_EQ(after.settings, state.settings);
        EXPECT_EQ(after.route, state.route);
        EXPECT_EQ(after.searchText, state.searchText);
        EXPECT_EQ(after.selectedToolId, state.selectedToolId);
    }
    EXPECT_EQ(withLocale(state, "en-US").settings.locale, "en-US");
    EXPECT_EQ(withSearchText(state, "ocr").searchText, "ocr");
}

}  // namespace
}  // namespace kl
