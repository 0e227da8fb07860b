/*
 * Derives a new app state from an old one for each change the shell can make, and looks up the
 * tool a view should show. The with functions first check whether the value is acceptable and
 * different, and only then copy the state and change the copy. Those that touch the route or the
 * selection end in withoutStaleSelection(), which depends on findCatalogueTool().
 */
#include "app/shell_state.h"

#include <algorithm>

namespace kl {

// The pointer leads into the list behind the catalogue, so it must not be used after that list is
// gone. The catalogue itself must not be null.
const ToolManifest* findCatalogueTool(const Catalogue& catalogue, std::string_view id) {
    for (const ToolManifest& manifest : *catalogue) {
        if (manifest.id == id) {
            return &manifest;
        }
    }
    return nullptr;
}

// The lifecycle state is copied into the entry, but the manifest is only pointed to and must
// outlive it.
CatalogueEntry catalogueEntry(const AppState& state, const ToolManifest& manifest) {
    for (const ToolLifecycleState& stored : state.runtime.lifecycleStates) {
        if (stored.toolId == manifest.id) {
            return CatalogueEntry{&manifest, stored};
        }
    }
    return CatalogueEntry{&manifest, defaultLifecycleState(manifest)};
}

std::optional<CatalogueEntry> selectedEntry(const AppState& state) {
    // The route decides on the detail view, even when the selection differs: with route tool "a"
    // and selected tool "b", the entry is that of "a".
    const std::string& id =
        state.route.name == RouteName::toolDetail ? state.route.toolId : state.selectedToolId;
    if (id.empty()) {
        return std::nullopt;
    }
    const ToolManifest* manifest = findCatalogueTool(state.catalogue, id);
    if (manifest == nullptr) {
        return std::nullopt;
    }
    return catalogueEntry(state, *manifest);
}

AppState withoutStaleSelection(const AppState& state) {
    // An empty id means no selection and needs no lookup.
    if (state.selectedToolId.empty() ||
        findCatalogueTool(state.catalogue, state.selectedToolId) != nullptr) {
        return state;
    }
    AppState next = state;
    next.selectedToolId.clear();
    return next;
}

AppState withRoute(const AppState& state, const Route& route) {
    const bool selects = route.name == RouteName::toolDetail;
    // An unchanged detail route still goes on when another tool has been selected since, so
    // entering it again selects the route's tool.
    if (state.route == route && (!selects || state.selectedToolId == route.toolId)) {
        return withoutStaleSelection(state);
    }
    AppState next = state;
    next.route = route;
    if (selects) {
        next.selectedToolId = route.toolId;
    }
    // With a tool the catalogue does not hold, the route stays as asked and only the selection
    // ends up empty.
    return withoutStaleSelection(next);
}

AppState withSelectedTool(const AppState& state, std::string_view toolId) {
    if (state.selectedToolId == toolId) {
        return withoutStaleSelection(state);
    }
    AppState next = state;
    next.selectedToolId = std::string(toolId);
    return withoutStaleSelection(next);
}

AppState withSearchText(const AppState& state, std::string_view text) {
    if (state.searchText == text) {
        return state;
    }
    AppState next = state;
    next.searchText = std::string(text);
    return next;
}

AppState withLocale(const AppState& state, std::string_view locale) {
    // An unknown locale leaves the current one in place; there is no fallback to a default.
    if ((locale != kLocaleZhCN && locale != kLocaleEnUS) || state.settings.locale == locale) {
        return state;
    }
    AppState next = state;
    next.settings.locale = std::string(locale);
    return next;
}

AppState withThemeMode(const AppState& state, std::string_view mode) {
    if ((mode != "light" && mode != "system") || state.settings.themeMode == mode) {
        return state;
    }
    AppState next = state;
    next.settings.themeMode = std::string(mode);
    return next;
}

AppState withMaxParallelDownloads(const AppState& state, int count) {
    // A count out of range is refused, not clamped: 0 keeps the current setting and does not
    // become 1.
    if (count < 1 || count > kMaxParallelDownloads ||
        state.settings.maxParallelDownloads == count) {
        return state;
    }
    AppState next = state;
    next.settings.maxParallelDownloads = count;
    return next;
}

AppState withDownloadSpeedLimit(const AppState& state, std::uint64_t bytesPerSecond) {
    // 0 passes this check because it stands for no cap; only the values between 0 and the minimum
    // are refused.
    if ((bytesPerSecond > 0 && bytesPerSecond < kMinDownloadSpeedLimit) ||
        state.settings.downloadSpeedLimitBytesPerSecond == bytesPerSecond) {
        return state;
    }
    AppState next = state;
    next.settings.downloadSpeedLimitBytesPerSecond = bytesPerSecond;
    return next;
}

AppState withCategoryFilter(const AppState& state, std::string_view category) {
    const bool known =
        category == "all" || category == "capture" || category == "files" || category == "finance";
    // Unknown text keeps the filter that is set; it does not reset it to "all".
    if (!known || state.categoryFilter == category) {
        return state;
    }
    AppState next = state;
    next.categoryFilter = std::string(category);
    return next;
}

AppState withStatusFilter(const AppState& state, std::string_view filter) {
    const bool known = filter == "all" || filter == "installed" || filter == "updateAvailable" ||
                       filter == "available";
    if (!known || state.statusFilter == filter) {
        return state;
    }
    AppState next = state;
    next.statusFilter = std::string(filter);
    return next;
}

AppState withLibraryFiltersCleared(const AppState& state) {
    if (state.searchText.empty() && state.categoryFilter == "all" && state.statusFilter == "all") {
        return state;
    }
    AppState next = state;
    next.searchText.clear();
    next.categoryFilter = "all";
    next.statusFilter = "all";
    return next;
}

AppState withLibraryGrid(const AppState& state, GridViewport viewport) {
    // start is corrected before end, because end is raised to the corrected start: start -3 and
    // end -1 become 0 and 0, start 8 and end 5 become 8 and 8. The comparison below then sees
    // corrected numbers, so a repeated report changes nothing.
    viewport.start = std::max(viewport.start, 0);
    viewport.end = std::max(viewport.end, viewport.start);
    viewport.columns = std::max(viewport.columns, 0);
    if (state.libraryGrid == viewport) {
        return state;
    }
    AppState next = state;
    next.libraryGrid = viewport;
    return next;
}

}  // namespace kl
