/*
 * Builds the side panel for one catalogue entry by collecting its parts from top to bottom and
 * handing them to the panel at the end. Hero, summary, signer and the primary button drop out when
 * there is nothing to show for them; metadata, permissions and the details button are always
 * added. The manifest describes the tool, while entry.state supplies its status and installed
 * version.
 */
#include "ui/views/view_parts.h"

namespace kl {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// entry.manifest is dereferenced at once, so the caller must pass an entry that has one.
Element inspector(const AppState& state, const CatalogueEntry& entry, const ui::Texts& t) {
    const ToolManifest& manifest = *entry.manifest;
    const std::string& locale = state.settings.locale;
    const ToolStatus& status = entry.state.status;
    std::vector<Element> parts;
    std::string name = toolDisplayName(manifest, locale);
    // An empty name drops the whole hero, and with it the status icon and label.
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
    // The installed version goes before the catalogue's: with 1.2.0 in place and 1.3.0 offered,
    // the list shows 1.2.0.
    Element details = views::metadataList({
        {str(t["inspector.version"]), entry.state.installedVersion.value_or(manifest.version)},
        {str(t["inspector.publisher"]), manifest.publisher},
        {str(t["inspector.platform"]), views::platformLine(t, manifest)},
        {str(t["inspector.packageSize"]),
         ui::packageSize(static_cast<std::int64_t>(manifest.package.sizeBytes))},
    });
    parts.push_back(std::move(details));
    // Who signed the version in place.
    if (const InstallReceipt* receipt = views::installedReceipt(state, manifest.id, entry.state)) {
        parts.push_back(
            el("div")
                .cls("inspector-section")
                .cls("inspector-signer")
                .add(el("span").cls("inspector-section-caption").addText(t["inspector.signer"]))
                .add(views::signerList(*receipt, t)));
    }
    parts.push_back(
        el("div")
            .cls("inspector-section")
            .add(el("span").cls("inspector-section-caption").addText(t["inspector.permissions"]))
            .add(views::permissionPills(t, manifest)));

    std::vector<Element> buttons;
    std::vector<ToolAction> actions = toolActionsFor(status);
    // Only the first action is offered here, so the order in which toolActionsFor lists them
    // decides which one that is. With no actions, the details button stands alone.
    if (!actions.empty()) {
        // The primary action is never disabled: for a busy tool it leads to the downloads.
        buttons.push_back(views::toolActionButton(t, actions.front(), manifest.id, false));
    }
    // The fixed key identifies this button whether or not a primary action stands before it.
    buttons.push_back(kit::button({
                                      .label = str(t["actions.details"]),
                                      .variant = kit::ButtonVariant::secondary,
                                      .iconKey = "info",
                                      .action = views::navigateTo(toolDetailRoute(manifest.id)),
                                  })
                          .setKey("details"));
    parts.push_back(kit::inspectorActions(std::move(buttons)));
    return kit::inspectorPanel(t["inspector.label"], std::move(parts));
}

}  // namespace kl
