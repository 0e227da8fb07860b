#pragma once

// The shell's view: a pure function of the app state and the texts of its locale that
// returns the whole window's element tree (the dock, the top strip, the workspace with the
// current route's view and the inspector, and the dialogs while open), and the attributes
// of the document element (lang, data-theme).
//
// The route views and the inspector are in ui/views/, one file each.

#include "app/app_state.h"
#include "ui/render/element.h"
#include "ui/render/renderer.h"
#include "ui/texts/texts.h"
#include "ui/views/views.h"

namespace kl {

// The id of the command search's input.
inline constexpr std::string_view kCommandSearchId = "command-search-input";

// Parts of the shell's view kept between renders (the views' memoised parts).
using ShellViewCache = ViewCache;

ui::Element shellView(const AppState& state, const ui::Texts& texts, ShellViewCache& cache);

// shellView with the texts of the state's locale, and the document's lang and data-theme.
ui::Screen shellScreen(const AppState& state, ShellViewCache& cache);

}  // namespace kl
