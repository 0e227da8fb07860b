#include "ui/shell/shell_view.h"

#include <array>

#include "account/session.h"
#include "core/lifecycle_actions.h"
#include "ui/kit/icons.h"
#include "ui/kit/kit.h"
#include "ui/shell/shell_state.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using ui::Texts;
namespace kit = ui::kit;

struct DockEntry {
    RouteName route;
    std::string_view label;  // key in the nav section
};

constexpr std::array<DockEntry, 5> kDockEntries{{
    {RouteName::home, "nav.home"},
    {RouteName::library, "nav.library"},
    {RouteName::downloads, "nav.downloads"},
    {RouteName::feedback, "nav.feedback"},
    {RouteName::settings, "nav.settings"},
}};

std::string str(std::string_view text) {
    return std::string(text);
}

Json routeArgs(const Route& route) {
    Json args = Json::object();
    args["route"] = str(routeNameText(route.name));
    if (route.name == RouteName::toolDetail) {
        args["toolId"] = route.toolId;
    }
    return args;
}

bool dockItemActive(RouteName item, const Route& current) {
    return current.name == item ||
           (item == RouteName::library && current.name == RouteName::toolDetail);
}

// --- Dock --------------------------------------------------------------------------------

Element brand(const Texts& t) {
    return el("div")
        .cls("dock-brand")
        .add(el("span")
                 .cls("dock-mark")
                 .setAttr("aria-hidden", "true")
                 .add(el("img").setAttr("src", "/favicon.svg").setAttr("alt", "")))
        .add(el("span")
                 .cls("dock-brand-copy")
                 .add(el("strong").cls("dock-product").addText(t["app.productName"]))
                 .add(el("span").cls("dock-scope").addText(t["shell.scope"])));
}

Element accountEntry(const Texts& t) {
    Element entry = el("button").setAttr("type", "button").cls("account-entry");
    kit::bind(entry, "click", kit::Action{str(shell_action::kOpenSignIn)});
    entry.add(el("span")
                  .cls("account-entry-compact-mark")
                  .setAttr("aria-hidden", "true")
                  .addText(t["shell.accountEntryCompactSignIn"]));
    entry.add(el("span").cls("account-entry-status").addText(t["shell.accountEntryLabel"]));
    entry.add(el("span").cls("account-entry-account").addText(t["shell.accountSignedOut"]));
    return entry;
}

Element dock(const AppState& state, const Texts& t) {
    Element nav = el("nav").cls("dock-nav");
    for (const DockEntry& entry : kDockEntries) {
        std::string label = str(t[entry.label]);
        nav.add(kit::dockItem(
                    {
                        .label = label,
                        .iconKey = str(routeNameText(entry.route)),
                        .active = dockItemActive(entry.route, state.route),
                        .action = {str(shell_action::kNavigate), routeArgs(Route{entry.route, {}})},
                    })
                    .setKey(str(routeNameText(entry.route))));
    }
    Element aside = el("aside")
                        .cls("mini-dock")
                        .setAttr("aria-label", str(t["nav.label"]))
                        .add(brand(t))
                        .add(accountEntry(t))
                        .add(std::move(nav));
    if (isSignedIn(state.settings, state.account)) {
        std::string label = str(t["actions.signOut"]);
        aside.add(el("div")
                      .cls("dock-footer")
                      .add(kit::button({
                          .label = label,
                          .variant = kit::ButtonVariant::secondary,
                          .iconKey = "logout",
                          .iconStroke = 2.1,
                          .action = {str(shell_action::kOpenSignOut)},
                          .extraClass = "dock-logout-button",
                          .ariaLabel = label,
                          .title = label,
                      })));
    }
    return aside;
}

// --- Top strip ---------------------------------------------------------------------------

Element languageSwitch(const AppState& state, const Texts& t) {
    return kit::segmentControl({
        .groupLabel = str(t["actions.language"]),
        .options = {{str(kLocaleZhCN), str(t["languages.zhCN"]),
                     state.settings.locale == kLocaleZhCN},
                    {str(kLocaleEnUS), str(t["languages.enUS"]),
                     state.settings.locale == kLocaleEnUS}},
        .action = str(shell_action::kSetLocale),
        .extraClass = "language-switch",
        .optionClass = "language-button",
    });
}

Element topStrip(const AppState& state, const Texts& t) {
    Element search = kit::searchField({
        .id = str(kCommandSearchId),
        .label = str(t["shell.searchLabel"]),
        .labelHidden = true,
        .value = state.searchText,
        .placeholder = str(t["shell.searchPlaceholder"]),
        .leading = kit::icon("search", 15, 2, "command-search-icon"),
        .input = {str(shell_action::kSearch)},
        .extraClass = "command-search",
        .inputClass = "command-search-input",
    });
    Element status = el("div")
                         .cls("status-cluster")
                         .add(kit::iconButton({
                             .label = str(t["shell.sync"]),
                             .iconKey = "refresh",
                             .iconSize = 16,
                             .iconStroke = 2.2,
                             .action = {str(shell_action::kSync)},
                             .extraClass = "sync-button",
                         }))
                         .add(languageSwitch(state, t));
    return el("header")
        .cls("top-strip")
        .add(el("div")
                 .cls("title-cluster")
                 .add(el("span").cls("eyebrow").addText(t["shell.scope"]))
                 .add(el("h1").addText(t["app.productName"])))
        .add(std::move(search))
        .add(std::move(status));
}

// --- Route views -------------------------------------------------------------------------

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

std::string_view statusLabel(const Texts& t, const ToolStatus& status) {
    return t.group(ui::TextGroup::lifecycle, status.text());
}

Element toolTile(const ToolTileInputs& in) {
    const Texts& t = ui::texts(in.locale);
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

Element libraryView(const AppState& state, const Texts& t, ShellViewCache& cache) {
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    const std::string activeId = selected ? selected->manifest->id : std::string();
    const Catalogue& catalogue = state.catalogue;

    Element heading =
        el("div")
            .cls("library-heading-row")
            .add(pageHeading(t["library.kicker"], t["library.title"], t["library.description"]))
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
            grid.add(cache.tiles.get(manifest.id, inputs, [&inputs] { return toolTile(inputs); }));
        }
        blocks.push_back(std::move(grid));
    }
    return pageStack("library-view", std::move(blocks));
}

Element toolDetailView(const AppState& state, const Texts& t) {
    std::optional<CatalogueEntry> entry = selectedEntry(state);
    if (!entry) {
        return pageStack("tool-detail-view",
                         {kit::emptyState({
                             .title = str(t["inspector.noTool"]),
                             .action = kit::button({
                                 .label = str(t["actions.backToLibrary"]),
                                 .variant = kit::ButtonVariant::primary,
                                 .iconKey = "library",
                                 .action = {str(shell_action::kNavigate),
                                            routeArgs(Route{RouteName::library, {}})},
                             }),
                         })});
    }
    const ToolManifest& manifest = *entry->manifest;
    const std::string& locale = state.settings.locale;
    return pageStack("tool-detail-view",
                     {pageHeading(t["detail.kicker"], toolDisplayName(manifest, locale),
                                  localize(manifest.summary, locale))});
}

Element routeView(const AppState& state, const Texts& t, ShellViewCache& cache) {
    switch (state.route.name) {
        case RouteName::home:
            return pageStack("home-view", {pageHeading(t["home.kicker"], t["home.title"], {})});
        case RouteName::library:
            return libraryView(state, t, cache);
        case RouteName::toolDetail:
            return toolDetailView(state, t);
        case RouteName::downloads:
            return pageStack("downloads-view",
                             {pageHeading(t["downloads.kicker"], t["downloads.title"],
                                          t["downloads.description"])});
        case RouteName::feedback:
            return pageStack("feedback-view",
                             {pageHeading(t["feedback.kicker"], t["feedback.title"],
                                          t["feedback.description"])});
        case RouteName::settings:
            return pageStack("settings-view",
                             {pageHeading(t["settings.kicker"], t["settings.title"],
                                          t["settings.description"])});
    }
    return pageStack("home-view", {pageHeading(t["home.kicker"], t["home.title"], {})});
}

Element inspector(const AppState& state, const CatalogueEntry& entry, const Texts& t) {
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
            .statusLabel = str(statusLabel(t, status)),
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

Element workspace(const AppState& state, const Texts& t, ShellViewCache& cache) {
    std::optional<CatalogueEntry> selected = selectedEntry(state);
    Element panel = el("div").cls("workspace-panel").cls("has-inspector", selected.has_value());
    panel.add(el("main").cls("workspace-main").add(routeView(state, t, cache)));
    if (selected) {
        panel.add(inspector(state, *selected, t));
    }
    return panel;
}

// --- Dialogs -----------------------------------------------------------------------------

// The sign-in dialog's frame: its title and the close button. The form comes with the
// account views.
Element signInDialog(const Texts& t) {
    std::string close = str(t["actions.close"]);
    Element closeButton = el("button")
                              .setAttr("type", "button")
                              .cls("auth-dialog-close")
                              .setAttr("aria-label", close);
    kit::bind(closeButton, "click", kit::Action{str(shell_action::kCloseSignIn)});
    closeButton.add(kit::icon("cancel", 13, 2.1)).add(el("span").addText(close));

    Element backdrop = el("div").cls("auth-dialog-backdrop");
    kit::bind(backdrop, "backdrop", kit::Action{str(shell_action::kCloseSignIn)});
    backdrop.add(el("section")
                     .cls("auth-dialog")
                     .setAttr("role", "dialog")
                     .setAttr("aria-modal", "true")
                     .setAttr("aria-labelledby", "auth-dialog-title")
                     .add(el("div")
                              .cls("auth-dialog-heading")
                              .add(el("h2")
                                       .setAttr("id", "auth-dialog-title")
                                       .addText(t["shell.accountEntryLabel"]))
                              .add(std::move(closeButton))));
    return backdrop;
}

}  // namespace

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

ui::Element shellView(const AppState& state, const ui::Texts& texts, ShellViewCache& cache) {
    Element shell = el("div")
                        .cls("app-shell")
                        .add(dock(state, texts))
                        .add(el("div")
                                 .cls("hub-surface")
                                 .add(topStrip(state, texts))
                                 .add(workspace(state, texts, cache)));
    if (state.signInDialog.open) {
        shell.add(signInDialog(texts));
    }
    cache.tiles.sweep();
    return shell;
}

ui::Screen shellScreen(const AppState& state, ShellViewCache& cache) {
    return ui::Screen{shellView(state, textsFor(state), cache),
                      {{"lang", state.settings.locale}, {"data-theme", state.settings.themeMode}}};
}

}  // namespace kl
