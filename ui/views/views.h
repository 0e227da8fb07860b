#pragma once

// The views of the routes and the inspector: pure functions of the app state and the texts of
// its locale, one file each. The shell (ui/shell/shell_view.h) puts the route's view in the
// workspace and the inspector beside it.
//
// Controls report their input as actions (docs/render-protocol.md); the names are below (the
// account and feedback ones in ui/dialogs/dialogs.h) and HubShell turns them into state
// changes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/shell_state.h"
#include "core/records.h"
#include "ui/dialogs/dialogs.h"
#include "ui/render/element.h"
#include "ui/render/memo.h"
#include "ui/texts/texts.h"

namespace kl {

// The actions the shell's and the views' controls report.
namespace shell_action {
// {"route": name} or {"route": "toolDetail", "toolId": id}
inline constexpr std::string_view kNavigate = "navigate";
// The command search's value on every edit.
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kSync = "sync";
// {"value": "zh-CN" | "en-US"}
inline constexpr std::string_view kSetLocale = "setLocale";
// {"toolId": id}
inline constexpr std::string_view kSelectTool = "selectTool";
// {"kind": "install" | "update" | "open" | "uninstall" | "viewDownloads" | "viewActivity" |
//  "rollBack", "toolId": id}: the tool is selected and the action run.
inline constexpr std::string_view kToolAction = "toolAction";
// {"value": "all" | a category key}
inline constexpr std::string_view kSetCategoryFilter = "setCategoryFilter";
// {"value": "all" | "installed" | "updateAvailable" | "available"}
inline constexpr std::string_view kSetStatusFilter = "setStatusFilter";
// {"value": "light" | "system"}
inline constexpr std::string_view kSetTheme = "setTheme";
// The settings view's button: every kept version is removed.
inline constexpr std::string_view kFreeKeptVersions = "freeKeptVersions";
// {"taskId": id}: a queued or downloading task is paused; a paused one resumed.
inline constexpr std::string_view kPauseDownload = "pauseDownload";
inline constexpr std::string_view kResumeDownload = "resumeDownload";
// {"value": "1" … "5"}
inline constexpr std::string_view kSetParallelDownloads = "setParallelDownloads";
// {"value": bytes per second as decimal text, "0" for no cap}
inline constexpr std::string_view kSetDownloadSpeedLimit = "setDownloadSpeedLimit";
// The home view's button: the library with its search and filters cleared.
inline constexpr std::string_view kOpenLibrary = "openLibrary";
}  // namespace shell_action

// A long library grid draws only the rows near the screen. The page reports the part of the
// grid it shows (a "viewport" message named kLibraryGridViewport, for the element that carries
// data-kl-viewport) whenever it moves by half a row; the grid's padding stands for the rows
// left out, so the scroll bar and the scroll position stay those of the whole list.
inline constexpr std::string_view kLibraryGridViewport = "library-grid";
// Lists up to this many tiles are drawn whole.
inline constexpr std::size_t kGridWindowThreshold = 120;
// A row of regular tiles with the gap below it (the windowed grid fixes its rows at 136px).
inline constexpr int kGridRowPitch = 152;
// Rows drawn above and below the ones on screen.
inline constexpr int kGridOverscanRows = 2;

// What a tool tile is drawn from. The catalogue is held so that the index keeps naming the
// same manifest for as long as the inputs live.
struct ToolTileInputs {
    Catalogue catalogue;
    std::size_t index = 0;
    ToolLifecycleState state;
    ui::Locale locale = ui::kDefaultLocale;
    bool active = false;
    bool compact = false;
    // A recent tool: its meta line and name tell when it was last opened.
    bool recent = false;

    bool operator==(const ToolTileInputs&) const = default;
};

// The catalogue entries' lifecycle states and the text the library search looks in, per
// catalogue tool, for one catalogue, one set of lifecycle states and one locale. Built again
// only when one of them changes, so a keystroke in the search costs one substring search
// per tool.
struct CatalogueIndex {
    Catalogue catalogue;
    std::vector<ToolLifecycleState> lifecycleStates;  // the runtime's, as indexed
    ui::Locale locale = ui::kDefaultLocale;
    std::vector<ToolLifecycleState> states;  // per catalogue tool, in catalogue order
    std::vector<std::string> searchTexts;    // per catalogue tool, lower-cased
};

// The index for this state and locale: the one kept in `slot` when its inputs are the same,
// else a new one stored there.
const CatalogueIndex& catalogueIndex(const AppState& state, ui::Locale locale,
                                     std::optional<CatalogueIndex>& slot);

// The catalogue indices of the tools the library shows: those whose search text holds the
// trimmed, lower-cased search text, in the category filter and passing the status filter, in
// catalogue order.
std::vector<std::size_t> libraryMatches(const AppState& state, const CatalogueIndex& index);

// The tiles of a library grid of `count` tools to draw, [first, last), and the padding that
// stands for the rows left out above and below; all of them (no padding) for a short list.
struct GridWindow {
    std::size_t first = 0;
    std::size_t last = 0;
    int paddingTop = 0;
    int paddingBottom = 0;
    bool windowed = false;

    bool operator==(const GridWindow&) const = default;
};
GridWindow gridWindow(std::size_t count, const GridViewport& viewport);

// Parts of the views kept between renders. It only saves work: a view returns the same tree
// with a fresh cache.
struct ViewCache {
    ui::Memo<ToolTileInputs> tiles;
    std::optional<CatalogueIndex> index;
    Catalogue sweptFor;

    // Call once per render, after the views. Tiles are kept while the catalogue stays, also
    // those a search or filter hides for now (so clearing a search builds nothing again):
    // there is at most one per catalogue tool. When the catalogue changes, the tiles the
    // views did not ask for since the last change are forgotten.
    void sweep(const Catalogue& catalogue) {
        if (catalogue != sweptFor) {
            tiles.sweep();
            sweptFor = catalogue;
        }
    }
};

// The texts of the state's locale (zh-CN for an unknown one).
const ui::Texts& textsFor(const AppState& state);

// The tool glyph of a manifest's iconKey: the three known keys show their own, others "tool".
std::string_view toolGlyph(std::string_view iconKey);
// The icon of a lifecycle status in the inspector's status line.
std::string_view statusIcon(const ToolStatus& status);

ui::Element homeView(const AppState& state, const ui::Texts& t, ViewCache& cache);
ui::Element libraryView(const AppState& state, const ui::Texts& t, ViewCache& cache);
ui::Element toolDetailView(const AppState& state, const ui::Texts& t);
ui::Element downloadsView(const AppState& state, const ui::Texts& t);
ui::Element feedbackView(const AppState& state, const ui::Texts& t);
// The feedback view's open dialogs (new ticket, ticket detail), shown only with the view's
// signed-in form; the shell draws them above the window.
std::vector<ui::Element> feedbackDialogs(const AppState& state, const ui::Texts& t);
ui::Element settingsView(const AppState& state, const ui::Texts& t);

// The view of the state's route.
ui::Element routeView(const AppState& state, const ui::Texts& t, ViewCache& cache);

// The inspector of the selected entry.
ui::Element inspector(const AppState& state, const CatalogueEntry& entry, const ui::Texts& t);

// The recent tools of the home view: the catalogue indices of the tools opened at least
// once, newest first (equal times keep catalogue order), at most 8.
std::vector<std::size_t> recentTools(const CatalogueIndex& index);
// The tools to continue with: the installed group in catalogue order, or every tool when
// none is installed; at most 6.
std::vector<std::size_t> toolsToContinue(const CatalogueIndex& index);

}  // namespace kl
