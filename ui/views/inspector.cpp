#include "core/lifecycle_actions.h"
#include "ui/kit/kit.h"
#include "ui/views/view_parts.h"

namespace kl {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

Element inspector(const AppState& state, const CatalogueEntry& entry, const ui::Texts& t) {
    const ToolManifest& manifest = *entry.manifest;
    const std::string& locale = state.settings.locale;
    const ToolStatus& status = entry.state.status;
    std::vector<Element> parts;
    std::string name = toolDisplayName(manifest, locale);
    if (!name.empty()) {
        parts.push_back(kit::inspectorHero({
            .glyphKey = str(toolGlyph(manifest.iconKey)),
            .rawIconKey = manifest.iconKey,
            .statusTone = str(enumText(statusToneFor(status))),
            .statusIconKey = str(statusIcon(status)),
            .statusLabel = str(views::statusLabel(t, status)),
            .title = name,
        }));
    }
    std::string summary = localize(manifest.summary, locale);
    if (!summary.empty()) {
        parts.push_back(kit::inspectorDescription(summary));
    }
    const std::string& version = entry.state.installedVersion.value_or(manifest.version);
    parts.push_back(el("dl")
                        .cls("metadata-list")
                        .add(el("div")
                                 .cls("metadata-row")
                                 .add(el("dt").addText(t["inspector.version"]))
                                 .add(el("dd").addText(version))));
    return kit::inspectorPanel(t["inspector.label"], std::move(parts));
}

}  // namespace kl
