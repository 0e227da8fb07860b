#pragma once

// The views of the routes and the inspector: pure functions of the app state and the texts of
// its locale, one file each. The shell (ui/shell/shell_view.h) puts the route's view in the
// workspace and the inspector beside it.
//
// Controls report their input as actions (docs/render-protocol.md); the names are below and
// HubShell turns them into state changes.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/shell_state.h"
#include "core/records.h"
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
inline constexpr std::string_view kOpenSignIn = "openSignIn";
inline constexpr std::string_view kCloseSignIn = "closeSignIn";
inline constexpr std::string_view kOpenSignOut = "openSignOut";
}  // namespace shell_action

// What a tool tile is drawn from. The catalogue is held so that the index keeps naming the
// same manifest for as long as the inputs live.
struct ToolTileInputs {
    Catalogue catalogue;
    std::size_t index = 0;
    ToolLifecycleState state;
    ui::Locale locale = ui::kDefaultLocale;
    bool active = false;

    bool operator==(const ToolTileInputs&) const = default;
};

// Parts of the views kept between renders. It only saves work: a view returns the same tree
// with a fresh cache.
struct ViewCache {
    ui::Memo<ToolTileInputs> tiles;

    // Forgets the parts the last render did not ask for; call once per render.
    void sweep() { tiles.sweep(); }
};

// The texts of the state's locale (zh-CN for an unknown one).
const ui::Texts& textsFor(const AppState& state);

// The tool glyph of a manifest's iconKey: the three known keys show their own, others "tool".
std::string_view toolGlyph(std::string_view iconKey);
// The icon of a lifecycle status in the inspector's status line.
std::string_view statusIcon(const ToolStatus& status);

ui::Element homeView(const AppState& state, const ui::Texts& t);
ui::Element libraryView(const AppState& state, const ui::Texts& t, ViewCache& cache);
ui::Element toolDetailView(const AppState& state, const ui::Texts& t);
ui::Element downloadsView(const AppState& state, const ui::Texts& t);
ui::Element feedbackView(const AppState& state, const ui::Texts& t);
ui::Element settingsView(const AppState& state, const ui::Texts& t);

// The view of the state's route.
ui::Element routeView(const AppState& state, const ui::Texts& t, ViewCache& cache);

// The inspector of the selected entry.
ui::Element inspector(const AppState& state, const CatalogueEntry& entry, const ui::Texts& t);

}  // namespace kl
