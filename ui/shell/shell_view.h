#pragma once

// The shell's view: a pure function of the app state and the texts of its locale that
// returns the whole window's element tree (the dock, the top strip, the workspace with the
// current route's view and the inspector, and the dialogs while open), and the attributes
// of the document element (lang, data-theme).
//
// Controls report their input as actions (docs/render-protocol.md); the names are below and
// HubShell turns them into state changes.
//
// The views of the six routes are minimal for now: each shows its page heading, the library
// lists the catalogue's tools as tiles, and the detail view names its tool or offers the way
// back to the library. The full views replace them route by route.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/records.h"
#include "ui/render/element.h"
#include "ui/render/memo.h"
#include "ui/render/renderer.h"
#include "ui/shell/app_state.h"
#include "ui/texts/texts.h"

namespace kl {

// The actions the shell's controls report.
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

// The id of the command search's input.
inline constexpr std::string_view kCommandSearchId = "command-search-input";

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

// Parts of the view kept between renders. It only saves work: the view returns the same
// tree with a fresh cache.
struct ShellViewCache {
    ui::Memo<ToolTileInputs> tiles;
};

// The texts of the state's locale (zh-CN for an unknown one).
const ui::Texts& textsFor(const AppState& state);

// The tool glyph of a manifest's iconKey: the three known keys show their own, others "tool".
std::string_view toolGlyph(std::string_view iconKey);
// The icon of a lifecycle status in the inspector's status line.
std::string_view statusIcon(const ToolStatus& status);

ui::Element shellView(const AppState& state, const ui::Texts& texts, ShellViewCache& cache);

// shellView with the texts of the state's locale, and the document's lang and data-theme.
ui::Screen shellScreen(const AppState& state, ShellViewCache& cache);

}  // namespace kl
