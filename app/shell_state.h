#pragma once

// The shell's rules for the view state it shares between views: the route, the selected
// tool, the search text and the language (the account dialogs' open flags are the account
// wiring's). Pure functions of the app
// state; each returns its input unchanged when it has nothing to do.
//
// Selection: entering a tool's detail view selects that tool; whenever the catalogue or the
// selected id changes and the catalogue holds no tool with the selected id, the selection is
// cleared. Nothing else clears it, so a selection stays across route changes.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "core/records.h"

namespace kl {

// A catalogue tool with its lifecycle state: the runtime's first record of the tool as
// stored, or the tool's default state when the runtime has none.
struct CatalogueEntry {
    const ToolManifest* manifest = nullptr;  // points into the state's catalogue
    ToolLifecycleState state;
};

// The catalogue tool with this id, or nullptr.
const ToolManifest* findCatalogueTool(const Catalogue& catalogue, std::string_view id);

[[nodiscard]] CatalogueEntry catalogueEntry(const AppState& state, const ToolManifest& manifest);

// The tool the inspector shows: on the detail view the tool of the route, elsewhere the
// selected tool; none when the catalogue holds no such tool.
[[nodiscard]] std::optional<CatalogueEntry> selectedEntry(const AppState& state);

// The selection cleared when the catalogue holds no tool with the selected id.
[[nodiscard]] AppState withoutStaleSelection(const AppState& state);

// The route set; the detail view also selects its tool (then the stale-selection rule).
[[nodiscard]] AppState withRoute(const AppState& state, const Route& route);

// The tool selected (then the stale-selection rule).
[[nodiscard]] AppState withSelectedTool(const AppState& state, std::string_view toolId);

[[nodiscard]] AppState withSearchText(const AppState& state, std::string_view text);

// The interface language: "zh-CN" or "en-US"; any other text changes nothing.
[[nodiscard]] AppState withLocale(const AppState& state, std::string_view locale);

// The theme: "light" or "system"; any other text changes nothing.
[[nodiscard]] AppState withThemeMode(const AppState& state, std::string_view mode);

// At most `count` downloads at once: 1 to kMaxParallelDownloads; anything else changes
// nothing.
[[nodiscard]] AppState withMaxParallelDownloads(const AppState& state, int count);

// The cap for all downloads together in bytes per second (0: none; a positive value below
// kMinDownloadSpeedLimit changes nothing).
[[nodiscard]] AppState withDownloadSpeedLimit(const AppState& state, std::uint64_t bytesPerSecond);

// The library's category filter: "all" or one of the categories the interface names
// ("capture", "files", "finance"); any other text changes nothing.
[[nodiscard]] AppState withCategoryFilter(const AppState& state, std::string_view category);

// The library's status filter: "all", "installed", "updateAvailable" or "available"; any
// other text changes nothing.
[[nodiscard]] AppState withStatusFilter(const AppState& state, std::string_view filter);

// What the page reports of the library's grid; negative numbers read as 0.
[[nodiscard]] AppState withLibraryGrid(const AppState& state, GridViewport viewport);

// The search text cleared and both library filters "all" (the home view's way into the
// library).
[[nodiscard]] AppState withLibraryFiltersCleared(const AppState& state);

}  // namespace kl
