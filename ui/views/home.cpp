/*
 * Builds the home page: two status cards, the recent tools and the tools to continue with.
 * homeView obtains one catalogue index through the view cache and takes the counts and both lists
 * from it. recentTools and toolsToContinue yield positions, which tileGrid resolves against that
 * same index, so positions must not be carried over to another one.
 */
#include "app/shell_state.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// Number and note arrive already formatted and localised; the card inserts them as they are.
Element statusCard(std::string_view extraClass, std::string_view label, std::string_view number,
                   std::string_view note) {
    return el("div")
        .cls("home-status-card")
        .cls(extraClass)
        .add(el("span").cls("home-status-label").addText(label))
        .add(el("strong").cls("home-status-value").addText(number))
        .add(el("span").cls("home-status-note").addText(note));
}

// The compact tiles of one of the home view's lists; a tool is keyed by its id.
Element tileGrid(std::string_view classes, const std::vector<std::size_t>& indices,
                 const CatalogueIndex& index, ui::Locale locale, const std::string& activeId,
                 bool recent) {
    Element grid = el("div").cls(classes);
    for (std::size_t i : indices) {
        // One position reads both the manifest and its lifecycle state, so the catalogue and
        // index.states have to run in parallel and each position has to be valid in both.
        const ToolManifest& manifest = (*index.catalogue)[i];
        // The tile's data is filled by position, and three flags stand side by side: active, a
        // fixed true, and recent. Reordering those fields would still compile and swap their
        // meaning.
        grid.add(views::toolTile({index.catalogue, i, index.states[i], locale,
                                  manifest.id == activeId, true, recent})
                     .setKey(manifest.id));
    }
    return grid;
}

}  // namespace

Element homeView(const AppState& state, const ui::Texts& t, ViewCache& cache) {
    // The index is held by reference and used until the end of the function, so cache.index must
    // not be rebuilt in between.
    const CatalogueIndex& index = catalogueIndex(state, t.locale(), cache.index);
    // Without a selection activeId is the empty string, which marks no tile as active as long as
    // tools have non-empty ids.
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    const std::string activeId = selected ? selected->manifest->id : std::string();

    std::int64_t installed = 0;
    std::int64_t updates = 0;
    for (const ToolLifecycleState& s : index.states) {
        // The two counts are taken independently: a tool with an update waiting is not subtracted
        // from the installed ones.
        installed += isInstalledGroup(s.status) ? 1 : 0;
        updates += s.status == ToolStatusKind::UpdateAvailable ? 1 : 0;
    }
    const auto total = static_cast<std::int64_t>(index.states.size());
    std::string totalText = t.number(total);

    // The note under the installed count depends on the updates: 3 fills the updates text with
    // "3", while 0 shows the ready text. str() turns the second branch into a string, the type
    // that format returns in the first.
    Element status =
        el("section")
            .cls("content-section home-status-section")
            .setAttr("aria-label", str(t["home.statusSummary"]))
            .add(el("div")
                     .cls("home-status-grid")
                     .add(statusCard("is-installed", t["home.statusItems.installed"],
                                     t.number(installed),
                                     updates > 0 ? t.format("home.statusItems.updates",
                                                            {{"count", std::to_string(updates)}})
                                                 : str(t["home.actionStatuses.ready"])))
                     .add(statusCard(
                         "is-total", t["home.statusItems.toolTotal"], totalText,
                         t.format("home.statusItems.totalTools", {{"count", totalText}}))));

    std::vector<std::size_t> recent = recentTools(index);
    // An empty list gets the empty state in place of a grid, while the section and its counter,
    // then 0, are still drawn.
    Element recentBody =
        recent.empty()
            ? kit::emptyState({.title = str(t["home.recentToolsEmptyTitle"]),
                               .description = str(t["home.recentToolsEmptyDescription"])})
            : tileGrid("tool-grid is-home is-recent", recent, index, t.locale(), activeId, true);
    Element recentSection = views::contentSection({
        .extraClass = "home-recent-section",
        .headingId = "home-recent-heading",
        .heading = str(t["home.recentTools"]),
        .description = str(t["home.recentToolsDescription"]),
        .companion = views::counterPill(
            t.format("home.recentToolsCount", {{"count", std::to_string(recent.size())}})),
        .body = {},
    });
    // The section is made with an empty body and the grid or empty state is added to it directly,
    // so it comes after everything contentSection has put there.
    recentSection.add(std::move(recentBody));

    // Only the heading depends on this: with at least one installed tool it speaks of continuing,
    // otherwise of available tools. The tiles come from toolsToContinue in both cases.
    bool anyInstalled = installed > 0;
    std::vector<std::size_t> tools = toolsToContinue(index);
    Element toolsBody =
        tools.empty() ? kit::emptyState({.title = str(t["home.emptyToolsTitle"]),
                                         .description = str(t["home.emptyToolsDescription"])})
                      : tileGrid("tool-grid is-home", tools, index, t.locale(), activeId, false);
    Element toolsSection = views::contentSection({
        .extraClass = "home-tools-section",
        .headingId = "home-tools-heading",
        .heading = str(anyInstalled ? t["home.continueTools"] : t["home.availableTools"]),
        .description = str(t["home.toolsDescription"]),
        .companion = kit::button({
            .label = str(t["home.openLibrary"]),
            .variant = kit::ButtonVariant::text,
            .iconKey = "library",
            .action = {str(shell_action::kOpenLibrary)},
        }),
        .body = {},
    });
    toolsSection.add(std::move(toolsBody));

    // The blocks appear in the order listed, and the heading is given an empty description. The
    // sections are moved in and are not to be used afterwards.
    return views::pageStack(
        "home-view", {views::pageHeading(t["home.kicker"], t["home.title"], {}), std::move(status),
                      std::move(recentSection), std::move(toolsSection)});
}

}  // namespace kl
