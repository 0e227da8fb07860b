/*
 * Builds the library page: a heading with the match count, the filter panel, the tile grid and a
 * strip for one download. libraryView refreshes the catalogue index held in the view cache, and
 * libraryMatches turns the filters into a list of catalogue positions. gridWindow then cuts a long
 * list down to a range of whole rows. Tiles in that range come from the cache's memo, keyed by
 * tool id, and are rebuilt when a TileProbe finds their inputs changed.
 */
#include <algorithm>

#include "app/shell_state.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// The inputs of a library tile, compared with the memo's without copying them; copied only
// when the tile is built again.
struct TileProbe {
    // The catalogue and the state are held by reference, so a probe must not outlive the index it
    // was made from. libraryView makes a new one for each tile it draws.
    const Catalogue& catalogue;
    std::size_t index;
    const ToolLifecycleState& state;
    ui::Locale locale;
    bool active;

    // Library tiles are neither compact nor recent, and the probe has no fields for these flags. A
    // kept tile with either flag set therefore counts as different, which stops another layout of
    // the same tool from being reused here.
    bool operator==(const ToolTileInputs& kept) const {
        return kept.catalogue == catalogue && kept.index == index && kept.locale == locale &&
               kept.active == active && !kept.compact && !kept.recent && kept.state == state;
    }
    // Explicit, so the copy of the state happens only where the cast is written. The compact and
    // recent flags are left at their defaults, and the comparison above needs both to be false for
    // a later hit.
    explicit operator ToolTileInputs() const {
        return ToolTileInputs{catalogue, index, state, locale, active};
    }
};

// The order here is the order of the chips. Each key is also the value compared with the stored
// filter and the name its label is looked up by, so a new key needs a text as well.
constexpr std::string_view kCategoryKeys[] = {"all", "capture", "files", "finance"};
constexpr std::string_view kStatusKeys[] = {"all", "installed", "updateAvailable", "available"};

// The caption is used twice, as the visible label and as the group label of the control. The
// options are moved on, so the caller's list is spent.
Element filterGroup(std::string_view id, std::string_view caption,
                    std::vector<kit::SegmentOption> options, std::string_view action) {
    return el("div")
        .cls("filter-group")
        .add(el("span").setAttr("id", str(id)).cls("filter-group-label").addText(caption))
        .add(kit::segmentControl({
            .groupLabel = str(caption),
            .options = std::move(options),
            .action = str(action),
            .extraClass = "filter-row",
            .optionClass = "filter-chip",
        }));
}

Element filterPanel(const AppState& state, const ui::Texts& t) {
    std::vector<kit::SegmentOption> categories;
    for (std::string_view key : kCategoryKeys) {
        // "all" is not a category of any text group, so it has a text of its own. The others share
        // the labels that the tiles use for a manifest's category.
        std::string label = key == "all" ? str(t["library.categoryFilters.all"])
                                         : str(t.group(ui::TextGroup::categories, key));
        categories.push_back({str(key), label, state.categoryFilter == key});
    }
    std::vector<kit::SegmentOption> statuses;
    for (std::string_view key : kStatusKeys) {
        statuses.push_back(
            {str(key), str(t["library.filters." + str(key)]), state.statusFilter == key});
    }
    return el("div")
        .cls("library-filter-panel")
        .add(kit::searchField({
            .id = "library-search-input",
            .label = str(t["library.searchLabel"]),
            .value = state.searchText,
            .placeholder = str(t["library.searchPlaceholder"]),
            .input = {str(shell_action::kSearch)},
            .extraClass = "library-search",
            .inputClass = "library-search-input",
        }))
        .add(filterGroup("library-category-label", t["library.categoryFiltersLabel"],
                         std::move(categories), shell_action::kSetCategoryFilter))
        .add(filterGroup("library-status-label", t["library.statusFiltersLabel"],
                         std::move(statuses), shell_action::kSetStatusFilter));
}

// The name of a task's tool: its catalogue display name, or the raw id when the catalogue
// has no such tool.
std::string taskToolName(const AppState& state, const DownloadTask& task) {
    const ToolManifest* manifest = findCatalogueTool(state.catalogue, task.toolId);
    return manifest != nullptr ? toolDisplayName(*manifest, state.settings.locale) : task.toolId;
}

std::optional<Element> queueStrip(const AppState& state, const ui::Texts& t) {
    // The first running task; when none runs, the first paused one, so it can be resumed.
    const DownloadTask* shown = nullptr;
    for (const DownloadTask& task : state.runtime.downloadTasks) {
        if (isActiveTaskStatus(task.status)) {
            shown = &task;
            break;
        }
        // The search goes on after a paused task, since a running one further down replaces it.
        // Paused A, paused B, running C shows C; without C it shows A, because B finds the place
        // taken.
        if (shown == nullptr && isPausedTaskStatus(task.status)) {
            shown = &task;
        }
    }
    if (shown == nullptr) {
        return std::nullopt;
    }
    const DownloadTask& task = *shown;
    std::string name = taskToolName(state, task);
    // The number in the text stays within 0 to 100: a stored 130 reads as 100 and -5 as 0.
    std::string percent = std::to_string(std::clamp(task.progressPercent, 0, 100));
    // A paused task shows its status and the bytes fetched so far in place of a percentage.
    std::string progress = isPausedTaskStatus(task.status)
                               ? str(t.group(ui::TextGroup::downloadStatuses, task.status.text())) +
                                     " · " + views::downloadBytesSoFar(t, task)
                               : t.format("downloads.progressPercent", {{"percent", percent}});
    Element end = el("div").cls("queue-end").add(el("span").cls("queue-percent").addText(progress));
    // An active task that is neither queued nor downloading has no pause button, and the strip
    // then ends with the progress text.
    if (std::optional<Element> button = views::downloadPauseButton(t, task, name)) {
        end.add(std::move(*button));
    }
    return el("div")
        .cls("queue-strip")
        .add(el("div")
                 .cls("queue-copy")
                 .add(el("strong").cls("queue-title").addText(t["downloads.title"]))
                 .add(el("span")
                          .cls("queue-meta")
                          .addText(
                              name + " · " +
                              str(t.group(ui::TextGroup::downloadTaskKinds, enumText(task.kind))))))
        .add(kit::progressTrack(task.progressPercent, t["downloads.progressLabel"],
                                "progress-track"))
        .add(std::move(end));
}

}  // namespace

GridWindow gridWindow(std::size_t count, const GridViewport& viewport) {
    // A short list is drawn whole, with no padding. An empty list also leaves here, which keeps
    // the unsigned rows - 1 below from wrapping round.
    if (count <= kGridWindowThreshold) {
        return GridWindow{0, count, 0, 0, false};
    }
    // Before the page has reported, the top of the list in four columns.
    const std::size_t columns =
        viewport.columns > 0 ? static_cast<std::size_t>(viewport.columns) : 4;
    // Rounded up, so a partly filled last row counts: 100 matches in 4 columns make 25 rows, and
    // 101 make 26.
    const std::size_t rows = (count + columns - 1) / columns;
    const auto pitch = static_cast<std::size_t>(kGridRowPitch);
    const auto overscan = static_cast<std::size_t>(kGridOverscanRows);
    std::size_t firstRow = 0;
    std::size_t lastRow = std::min<std::size_t>(rows, 12) - 1;
    if (viewport.columns > 0) {
        const std::size_t top = static_cast<std::size_t>(viewport.start) / pitch;
        const std::size_t bottom = static_cast<std::size_t>(viewport.end) / pitch;
        // lastRow is capped first because firstRow is then capped by it, which keeps the range
        // from turning inside out. The test on top avoids an unsigned wrap near the start of the
        // list. With 25 rows, a band from row 40 to 50 and an overscan of 2, both end up as 24,
        // the last row.
        lastRow = std::min(rows - 1, bottom + overscan);
        // A band below the end (the list just got shorter) shows the last rows.
        firstRow = std::min(top > overscan ? top - overscan : 0, lastRow);
    }
    GridWindow window;
    window.windowed = true;
    window.first = firstRow * columns;
    // The last row may be short: 101 matches in 4 columns give 26 * 4 = 104, cut to 101.
    window.last = std::min(count, (lastRow + 1) * columns);
    // The two paddings stand for the rows left out above and below. Together with the drawn rows
    // they add up to all rows, so the grid keeps its height as the window moves.
    window.paddingTop = static_cast<int>(firstRow * pitch);
    window.paddingBottom = static_cast<int>((rows - 1 - lastRow) * pitch);
    return window;
}

Element libraryView(const AppState& state, const ui::Texts& t, ViewCache& cache) {
    // This is a reference into the cache slot, so the slot must not be refilled before the page is
    // built.
    const CatalogueIndex& index = catalogueIndex(state, t.locale(), cache.index);
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    // With nothing selected the id is empty and matches no tile that has an id.
    const std::string activeId = selected ? selected->manifest->id : std::string();
    // These are all matches, before the window is cut, so the counter shows the full number and
    // not just the tiles drawn.
    std::vector<std::size_t> matches = libraryMatches(state, index);

    std::vector<Element> blocks;
    blocks.push_back(el("div")
                         .cls("library-heading-row")
                         .add(views::pageHeading(t["library.kicker"], t["library.title"],
                                                 t["library.description"]))
                         .add(views::counterPill(t.format(
                             "library.toolCount", {{"count", std::to_string(matches.size())}}))));
    blocks.push_back(filterPanel(state, t));
    if (matches.empty()) {
        blocks.push_back(kit::emptyState({.title = str(t["library.emptyTitle"]),
                                          .description = str(t["library.emptyDescription"])}));
    } else {
        const GridWindow window = gridWindow(matches.size(), state.libraryGrid);
        Element grid = el("div")
                           .cls("tool-grid")
                           .setAttr("role", "group")
                           .setAttr("aria-label", str(t["library.gridLabel"]));
        if (window.windowed) {
            grid.cls("is-windowed")
                .setAttr("data-kl-viewport", str(kLibraryGridViewport))
                .setAttr("data-kl-viewport-step", std::to_string(kGridRowPitch / 2))
                .setAttr("style",
                         "padding-top: " + std::to_string(window.paddingTop) +
                             "px; padding-bottom: " + std::to_string(window.paddingBottom) + "px");
        }
        grid.children.reserve(window.last - window.first);
        for (std::size_t n = window.first; n < window.last; ++n) {
            // n counts matches while i is a place in the catalogue. With matches {2, 5}, n = 1
            // means catalogue entry 5; the states and manifests must be read with i.
            const std::size_t i = matches[n];
            const ToolManifest& manifest = (*index.catalogue)[i];
            const bool active = manifest.id == activeId;
            TileProbe probe{index.catalogue, i, index.states[i], t.locale(), active};
            // The builder captures the probe by reference and makes the full copy of its inputs
            // only when it runs.
            grid.add(cache.tiles.get(manifest.id, probe, [&probe] {
                return views::toolTile(static_cast<ToolTileInputs>(probe));
            }));
        }
        blocks.push_back(std::move(grid));
    }
    // Added after both branches, so a download stays visible when the filters match nothing.
    if (std::optional<Element> strip = queueStrip(state, t)) {
        blocks.push_back(std::move(*strip));
    }
    return views::pageStack("library-view", std::move(blocks));
}

}  // namespace kl
