#include "app/shell_state.h"
#include "ui/kit/kit.h"
#include "ui/views/view_parts.h"

namespace kl {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

Element libraryView(const AppState& state, const ui::Texts& t, ViewCache& cache) {
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    const std::string activeId = selected ? selected->manifest->id : std::string();
    const Catalogue& catalogue = state.catalogue;

    Element heading =
        el("div")
            .cls("library-heading-row")
            .add(views::pageHeading(t["library.kicker"], t["library.title"],
                                    t["library.description"]))
            .add(el("span")
                     .cls("counter-pill")
                     .addText(t.format(
                         "library.toolCount",
                         {{"count", t.number(static_cast<std::int64_t>(catalogue->size()))}})));
    std::vector<Element> blocks;
    blocks.push_back(std::move(heading));
    if (catalogue->empty()) {
        blocks.push_back(kit::emptyState({.title = str(t["library.emptyTitle"]),
                                          .description = str(t["library.emptyDescription"])}));
    } else {
        Element grid = el("div")
                           .cls("tool-grid")
                           .setAttr("role", "group")
                           .setAttr("aria-label", str(t["library.gridLabel"]));
        for (std::size_t i = 0; i < catalogue->size(); ++i) {
            const ToolManifest& manifest = (*catalogue)[i];
            ToolTileInputs inputs{catalogue, i, catalogueEntry(state, manifest).state, t.locale(),
                                  manifest.id == activeId};
            grid.add(cache.tiles.get(manifest.id, inputs,
                                     [&inputs] { return views::toolTile(inputs); }));
        }
        blocks.push_back(std::move(grid));
    }
    return views::pageStack("library-view", std::move(blocks));
}

}  // namespace kl
