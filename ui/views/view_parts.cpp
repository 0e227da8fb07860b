#include "ui/views/view_parts.h"

#include "core/lifecycle_actions.h"
#include "ui/kit/kit.h"

namespace kl {

namespace views {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

Json routeArgs(const Route& route) {
    Json args = Json::object();
    args["route"] = str(routeNameText(route.name));
    if (route.name == RouteName::toolDetail) {
        args["toolId"] = route.toolId;
    }
    return args;
}

Element pageHeading(std::string_view kicker, std::string_view title, std::string_view description) {
    Element heading = el("div")
                          .cls("page-heading")
                          .add(el("div")
                                   .cls("page-heading-copy")
                                   .add(el("p").cls("section-kicker").addText(kicker))
                                   .add(el("h2").addText(title)));
    if (!description.empty()) {
        heading.add(el("p").cls("page-description").addText(description));
    }
    return heading;
}

Element pageStack(std::string_view routeClass, std::vector<Element> blocks) {
    return el("div").cls("page-stack").cls(routeClass).add(std::move(blocks));
}

std::string_view statusLabel(const ui::Texts& t, const ToolStatus& status) {
    return t.group(ui::TextGroup::lifecycle, status.text());
}

Element toolTile(const ToolTileInputs& in) {
    const ui::Texts& t = ui::texts(in.locale);
    const ToolManifest& manifest = (*in.catalogue)[in.index];
    std::string locale = str(ui::localeId(in.locale));
    std::string name = toolDisplayName(manifest, locale);
    std::string meta = str(statusLabel(t, in.state.status)) + " · " +
                       str(t.group(ui::TextGroup::categories, manifest.category));
    std::vector<ToolAction> actions = toolActionsFor(in.state.status);
    std::string primary =
        actions.empty() ? std::string() : str(t["actions." + str(actions.front().label)]);
    return kit::toolTile({
        .name = name,
        .glyphKey = str(toolGlyph(manifest.iconKey)),
        .rawIconKey = manifest.iconKey,
        .meta = meta,
        .accessibleName = str(t["actions.selectTool"]) + ": " + name + " · " + primary,
        .statusTone = str(enumText(statusToneFor(in.state.status))),
        .active = in.active,
        .action = {str(shell_action::kSelectTool), Json{{"toolId", manifest.id}}},
    });
}

}  // namespace views

const ui::Texts& textsFor(const AppState& state) {
    return ui::texts(ui::parseLocale(state.settings.locale).value_or(ui::kDefaultLocale));
}

std::string_view toolGlyph(std::string_view iconKey) {
    if (iconKey == "screenshot-ocr" || iconKey == "batch-rename" || iconKey == "receipt-parser") {
        return iconKey;
    }
    return "tool";
}

std::string_view statusIcon(const ToolStatus& status) {
    switch (status.kind()) {
        case ToolStatusKind::Installed:
        case ToolStatusKind::Running:
            return "check";
        case ToolStatusKind::UpdateAvailable:
            return "update";
        case ToolStatusKind::Downloading:
            return "download";
        case ToolStatusKind::Launching:
            return "action";
        case ToolStatusKind::Uninstalling:
        case ToolStatusKind::Failed:
            return "danger";
        default:
            return "app";
    }
}

ui::Element routeView(const AppState& state, const ui::Texts& t, ViewCache& cache) {
    switch (state.route.name) {
        case RouteName::home:
            return homeView(state, t);
        case RouteName::library:
            return libraryView(state, t, cache);
        case RouteName::toolDetail:
            return toolDetailView(state, t);
        case RouteName::downloads:
            return downloadsView(state, t);
        case RouteName::feedback:
            return feedbackView(state, t);
        case RouteName::settings:
            return settingsView(state, t);
    }
    return homeView(state, t);
}

}  // namespace kl
