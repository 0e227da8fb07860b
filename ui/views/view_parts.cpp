/*
 * Holds the building blocks the pages share, the searchable catalogue index with the queries that
 * run on it, and the switch from route to page. The element builders keep no state and return new
 * elements made from their arguments. catalogueIndex fills a slot owned by the caller, and its
 * result has to be obtained before libraryMatches, recentTools or toolsToContinue can run. Those
 * three return positions in the catalogue, which are valid only with the index they came from.
 */
#include "ui/views/view_parts.h"

#include <algorithm>

#include "app/shell_state.h"
#include "base/time.h"
#include "base/unicode_text.h"
#include "core/install_receipt.h"

namespace kl {

namespace views {

using ui::el;
using ui::Element;
namespace kit = ui::kit;

// Only the detail route carries a tool id. Navigating to the library gives just the route name,
// even if the Route happens to hold an id.
Json routeArgs(const Route& route) {
    Json args = Json::object();
    args["route"] = str(routeNameText(route.name));
    if (route.name == RouteName::toolDetail) {
        args["toolId"] = route.toolId;
    }
    return args;
}

kit::Action navigateTo(const Route& route) {
    return {str(shell_action::kNavigate), routeArgs(route)};
}

Element pageHeading(std::string_view kicker, std::string_view title, std::string_view description) {
    Element heading = el("div")
                          .cls("page-heading")
                          .add(el("div")
                                   .cls("page-heading-copy")
                                   .add(el("p").cls("section-kicker").addText(kicker))
                                   .add(el("h2").addText(title)));
    // Without a description no paragraph is added, so the heading leaves no empty element behind.
    if (!description.empty()) {
        heading.add(el("p").cls("page-description").addText(description));
    }
    return heading;
}

// The route class is added beside the common one, so a page can be styled alone or together with
// the others.
Element pageStack(std::string_view routeClass, std::vector<Element> blocks) {
    return el("div").cls("page-stack").cls(routeClass).add(std::move(blocks));
}

// The options are taken by value because the companion and the body are moved out of them. The
// heading's id is also what the section's aria-labelledby points to, so each section on a page
// needs an id of its own.
Element contentSection(SectionOptions o) {
    Element copy =
        el("div").cls("section-copy").add(el("h3").setAttr("id", o.headingId).addText(o.heading));
    if (!o.description.empty()) {
        copy.add(el("p").addText(o.description));
    }
    Element head = el("div").cls("section-title-row").add(std::move(copy));
    // The companion sits in the title row beside the heading copy, not in the body.
    if (o.companion) {
        head.add(std::move(*o.companion));
    }
    return el("section")
        .cls("content-section")
        .cls(o.extraClass)
        .setAttr("aria-labelledby", o.headingId)
        .add(std::move(head))
        .add(std::move(o.body));
}

Element counterPill(std::string_view text) {
    return el("span").cls("counter-pill").addText(text);
}

// Labels and values are plain text here, in the order given. signerList builds the same row
// structure itself because its values contain elements.
Element metadataList(const std::vector<std::pair<std::string, std::string>>& rows) {
    Element list = el("dl").cls("metadata-list");
    for (const auto& [label, value] : rows) {
        list.add(el("div")
                     .cls("metadata-row")
                     .add(el("dt").addText(label))
                     .add(el("dd").addText(value)));
    }
    return list;
}

// A manifest lists permissions as keys; the pills show their labels in the current language, in
// manifest order.
Element permissionPills(const ui::Texts& t, const ToolManifest& manifest) {
    Element list = el("ul").cls("pill-list");
    for (const std::string& permission : manifest.permissions) {
        list.add(el("li").cls("pill").addText(t.group(ui::TextGroup::permissions, permission)));
    }
    return list;
}

std::string_view statusLabel(const ui::Texts& t, const ToolStatus& status) {
    return t.group(ui::TextGroup::lifecycle, status.text());
}

std::string_view actionIcon(ToolActionKind kind) {
    // There is no default case, so a compiler that checks enum switches can point out a kind added
    // later. The return after the switch covers a value outside the enum.
    switch (kind) {
        case ToolActionKind::Install:
            return "download";
        case ToolActionKind::Update:
            return "update";
        case ToolActionKind::Open:
            return "action";
        case ToolActionKind::Uninstall:
            return "danger";
        case ToolActionKind::ViewDownloads:
            return "downloads";
        case ToolActionKind::ViewActivity:
            return "info";
        case ToolActionKind::RollBack:
            return "rollback";
    }
    return "action";
}

// The action's label is the last part of a text key, not the text shown.
std::string_view actionLabel(const ui::Texts& t, const ToolAction& action) {
    return t["actions." + str(action.label)];
}

kit::ButtonVariant buttonVariant(ActionVariant variant) {
    switch (variant) {
        case ActionVariant::Primary:
            return kit::ButtonVariant::primary;
        case ActionVariant::Secondary:
            return kit::ButtonVariant::secondary;
        case ActionVariant::Danger:
            return kit::ButtonVariant::danger;
    }
    // Reached only by a value outside the enum, which is drawn as an ordinary secondary button.
    return kit::ButtonVariant::secondary;
}

Element toolActionButton(const ui::Texts& t, const ToolAction& action, std::string_view toolId,
                         bool disabled) {
    // The kind goes into the action's arguments and also becomes the element's key, which tells
    // the buttons of one row apart. Two actions of the same kind in one row would share a key.
    std::string kind = str(enumText(action.kind));
    return kit::button({
                           .label = str(actionLabel(t, action)),
                           .variant = buttonVariant(action.variant),
                           .iconKey = str(actionIcon(action.kind)),
                           .disabled = disabled,
                           .action = {str(shell_action::kToolAction),
                                      Json{{"kind", kind}, {"toolId", toolId}}},
                       })
        .setKey(kind);
}

// Sends the same action name as toolActionButton, with the roll-back kind, so both reach the same
// handler. It is built separately because its label names a version, which a ToolAction label key
// cannot carry.
Element rollBackButton(const ui::Texts& t, std::string_view toolId, std::string_view version) {
    std::string kind = str(enumText(ToolActionKind::RollBack));
    return kit::button({
                           .label = t.format("actions.rollBackTo", {{"version", version}}),
                           .variant = kit::ButtonVariant::secondary,
                           .iconKey = str(actionIcon(ToolActionKind::RollBack)),
                           .action = {str(shell_action::kToolAction),
                                      Json{{"kind", kind}, {"toolId", toolId}}},
                           .extraClass = "rollback-button",
                       })
        .setKey(kind);
}

std::string platformLine(const ui::Texts& t, const ToolManifest& manifest) {
    std::string line;
    for (const std::string& platform : manifest.supportedPlatforms) {
        // The separator goes before each platform except the first, so two labels read "A / B",
        // one stands alone and an empty list gives an empty string.
        if (!line.empty()) {
            line += " / ";
        }
        line += t.group(ui::TextGroup::platforms, platform);
    }
    return line;
}

// The language names come from the text table like other labels. An option is marked only when the
// stored locale equals its id exactly.
Element languageSwitch(const AppState& state, const ui::Texts& t) {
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

std::string tileAccessibleName(const ui::Texts& t, std::string_view name, std::string_view suffix) {
    return str(t["actions.selectTool"]) + ": " + str(name) + " · " + str(suffix);
}

// Names the first action offered for the status. A status without actions gives an empty string.
std::string primaryActionLabel(const ui::Texts& t, const ToolStatus& status) {
    std::vector<ToolAction> actions = toolActionsFor(status);
    return actions.empty() ? std::string() : str(actionLabel(t, actions.front()));
}

// Texts come from the locale in the inputs and not from the application state. The tile thus
// depends on its inputs alone, which is what lets the library reuse a built tile when they compare
// equal.
Element toolTile(const ToolTileInputs& in) {
    const ui::Texts& t = ui::texts(in.locale);
    const ToolManifest& manifest = (*in.catalogue)[in.index];
    std::string name = toolDisplayName(manifest, str(ui::localeId(in.locale)));
    std::string meta;
    std::string accessibleName;
    // A recent tile shows when the tool was last opened in place of status and category, and its
    // accessible name ends with that line, without an action.
    if (in.recent) {
        meta = t.format("home.recentToolOpenedAt",
                        {{"date", t.date(in.state.lastStartedAt.value_or(""))}});
        accessibleName = tileAccessibleName(t, name, meta);
    } else {
        meta = str(statusLabel(t, in.state.status)) + " · " +
               str(t.group(ui::TextGroup::categories, manifest.category));
        // The name holds the text the tile shows (name and meta line) before the action, so
        // what a user sees is what speech input and screen readers call it.
        accessibleName =
            tileAccessibleName(t, name, meta + " · " + primaryActionLabel(t, in.state.status));
    }
    // The glyph key is the mapped one, which may be the general "tool" glyph; the manifest's own
    // key is passed along unchanged beside it.
    return kit::toolTile({
        .name = name,
        .glyphKey = str(toolGlyph(manifest.iconKey)),
        .rawIconKey = manifest.iconKey,
        .meta = meta,
        .accessibleName = accessibleName,
        .statusTone = str(enumText(statusToneFor(in.state.status))),
        .compact = in.compact,
        .active = in.active,
        .action = {str(shell_action::kSelectTool), Json{{"toolId", manifest.id}}},
        .extraClass = in.recent ? "home-recent-tool" : "",
    });
}

namespace {

// The algorithm's usual name, the same in every language.
std::string_view algorithmName(SignatureAlgorithm algorithm) {
    // Every value other than RsaPssSha256 is named Ed25519, so a third algorithm would need a
    // branch of its own.
    return algorithm == SignatureAlgorithm::RsaPssSha256 ? "RSASSA-PSS (SHA-256)" : "Ed25519";
}

}  // namespace

// Who signed what is installed, from the install receipt of the version in place: the
// algorithm, the key's fingerprint (short; the whole on hover and through the copy button),
// the package digest and when the check passed.
const InstallReceipt* installedReceipt(const AppState& state, const std::string& toolId,
                                       const ToolLifecycleState& lifecycle) {
    // A receipt counts only while a version is installed; one left in the map for a removed tool
    // is ignored.
    if (!lifecycle.installedVersion) {
        return nullptr;
    }
    auto receipt = state.receipts->find(toolId);
    // The pointer leads into the state's map and holds as long as that entry does. Null can mean
    // not installed or no receipt, so toolDetailView looks at the installed version to tell the
    // two apart.
    return receipt != state.receipts->end() ? &receipt->second : nullptr;
}

ui::Element signerList(const InstallReceipt& receipt, const ui::Texts& t) {
    std::string copy = str(t["detail.copyFingerprint"]);
    ui::Element copyButton = kit::button({
        .label = copy,
        .variant = kit::ButtonVariant::text,
        .extraClass = "copy-fingerprint",
        .title = receipt.signerKeySha256,
    });
    // The attribute holds the full fingerprint, since the text beside the button is shortened. It
    // must be set before the button is moved into its row below.
    copyButton.setAttr("data-kl-copy", receipt.signerKeySha256);
    // Takes the finished value element, so a row can hold a code element or a button as well as
    // text.
    auto row = [](std::string_view label, ui::Element value) {
        return ui::el("div")
            .cls("metadata-row")
            .add(ui::el("dt").addText(label))
            .add(std::move(value));
    };
    return ui::el("dl")
        .cls("metadata-list")
        .cls("signer-list")
        .add(row(t["detail.signatureAlgorithm"],
                 ui::el("dd").addText(algorithmName(receipt.signatureAlgorithm))))
        .add(row(t["detail.signerKey"],
                 ui::el("dd")
                     .cls("signer-fingerprint")
                     .add(ui::el("code")
                              .cls("fingerprint-short")
                              .setAttr("title", receipt.signerKeySha256)
                              .addText(shortFingerprint(receipt.signerKeySha256)))
                     .add(std::move(copyButton))))
        .add(row(t["detail.packageDigest"],
                 ui::el("dd").add(ui::el("code")
                                      .cls("package-digest")
                                      .setAttr("title", receipt.packageSha256)
                                      .addText(shortFingerprint(receipt.packageSha256)))))
        .add(row(t["detail.verifiedAt"], ui::el("dd").addText(t.date(receipt.verifiedAt))));
}

std::optional<ui::Element> downloadPauseButton(const ui::Texts& t, const DownloadTask& task,
                                               std::string_view toolName) {
    const bool paused = isPausedTaskStatus(task.status);
    // Pausing is offered only for a queued or downloading task, and resuming only for a paused
    // one. Any other status gives no button, and callers must handle the empty result.
    if (!paused && task.status != TaskStatusKind::Queued &&
        task.status != TaskStatusKind::Downloading) {
        return std::nullopt;
    }
    // The paused flag picks the label, the variant, the action and the accessible label together,
    // so they cannot disagree. The accessible label includes the tool's name, which tells apart
    // several buttons that all read the same.
    return kit::button({
        .label = str(t[paused ? "downloads.resume" : "downloads.pause"]),
        .variant = paused ? kit::ButtonVariant::primary : kit::ButtonVariant::secondary,
        .action = {str(paused ? shell_action::kResumeDownload : shell_action::kPauseDownload),
                   Json{{"taskId", task.id}}},
        .extraClass = "download-pause-button",
        .ariaLabel = t.format(paused ? "downloads.resumeLabel" : "downloads.pauseLabel",
                              {{"name", str(toolName)}}),
    });
}

std::string downloadBytesSoFar(const ui::Texts& t, const DownloadTask& task) {
    return t.format("downloads.bytesSoFar",
                    {{"done", ui::packageSize(static_cast<std::int64_t>(task.downloadedBytes))},
                     {"size", ui::packageSize(static_cast<std::int64_t>(task.sizeBytes))}});
}

}  // namespace views

namespace {

// The text the library search looks in: display name, summary, publisher, category label,
// status label, permission labels and AI capability labels, joined by spaces, lower-cased.
std::string searchTextOf(const ToolManifest& manifest, const ToolLifecycleState& state,
                         const ui::Texts& t) {
    // The locale is taken from the texts, so the manifest's own strings and the looked-up labels
    // are in one language.
    std::string locale = views::str(ui::localeId(t.locale()));
    std::string text = localize(manifest.displayName, locale);
    // The space keeps a search from matching across the seam of two parts: "foo" followed by "bar"
    // is not found by "oob".
    auto part = [&text](std::string_view piece) {
        text += ' ';
        text += piece;
    };
    part(localize(manifest.summary, locale));
    part(manifest.publisher);
    part(t.group(ui::TextGroup::categories, manifest.category));
    // The status label makes the text depend on the lifecycle state, which is why catalogueIndex
    // has to renew it when a tool's state changes.
    part(views::statusLabel(t, state.status));
    for (const std::string& permission : manifest.permissions) {
        part(t.group(ui::TextGroup::permissions, permission));
    }
    for (const AiCapability& capability : manifest.aiCapabilities) {
        part(localize(capability.label, locale));
    }
    // libraryMatches lower-cases the query with the same function; the plain substring search
    // relies on both sides being treated alike.
    return lowerCaseText(text);
}

}  // namespace

const CatalogueIndex& catalogueIndex(const AppState& state, ui::Locale locale,
                                     std::optional<CatalogueIndex>& slot) {
    const std::vector<ToolLifecycleState>& stored = state.runtime.lifecycleStates;
    // A hit needs the same catalogue, the same language and equal stored states. The states are
    // compared by value, so an equal list in a new vector still counts as a hit.
    if (slot && slot->catalogue == state.catalogue && slot->locale == locale &&
        slot->lifecycleStates == stored) {
        return *slot;
    }
    const ui::Texts& t = ui::texts(locale);
    const std::vector<ToolManifest>& tools = *state.catalogue;
    // The first stored state of each tool wins, as catalogueEntry reads it.
    std::unordered_map<std::string_view, const ToolLifecycleState*> byId;
    byId.reserve(stored.size());
    for (const ToolLifecycleState& s : stored) {
        // emplace does nothing when the key is already there, so a later duplicate is dropped.
        byId.emplace(s.toolId, &s);
    }
    // Tools whose state did not change keep their search text when only states changed (a
    // download starting or ending).
    const bool reuse = slot && slot->catalogue == state.catalogue && slot->locale == locale;
    CatalogueIndex next;
    next.catalogue = state.catalogue;
    // Kept as a copy so that the next call can compare against the states this index was built
    // from.
    next.lifecycleStates = stored;
    next.locale = locale;
    next.states.reserve(tools.size());
    next.searchTexts.reserve(tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        auto found = byId.find(tools[i].id);
        // A tool without a stored state gets a default one, so states and searchTexts both have
        // one entry for each tool, at the tool's own position.
        ToolLifecycleState s =
            found != byId.end() ? *found->second : defaultLifecycleState(tools[i]);
        // The text is moved out of the old index, which is left partly emptied until it is
        // replaced after the loop. Nothing may return the old slot from this point on.
        if (reuse && slot->states[i] == s) {
            next.searchTexts.push_back(std::move(slot->searchTexts[i]));
        } else {
            next.searchTexts.push_back(searchTextOf(tools[i], s, t));
        }
        // Moved last, because the comparison and the search text above still read the state.
        next.states.push_back(std::move(s));
    }
    // Replaces the old index in place, so references taken from an earlier call now see the new
    // contents, and pointers into its vectors are no longer valid.
    slot = std::move(next);
    return *slot;
}

std::vector<std::size_t> libraryMatches(const AppState& state, const CatalogueIndex& index) {
    // Spaces around the query are dropped, so a search of nothing but spaces is an empty query and
    // filters nothing out.
    const std::string query = lowerCaseText(trimUnicodeWhiteSpace(state.searchText));
    const std::vector<ToolManifest>& tools = *index.catalogue;
    std::vector<std::size_t> out;
    // A tool must pass the search, the category and the status filter. Positions are added in
    // rising order, so the results keep the catalogue's order.
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (!query.empty() && index.searchTexts[i].find(query) == std::string::npos) {
            continue;
        }
        // Compares category keys, not the translated labels, so the filter works the same in every
        // language.
        if (state.categoryFilter != "all" && state.categoryFilter != tools[i].category) {
            continue;
        }
        if (!matchesStatusFilter(index.states[i].status, state.statusFilter)) {
            continue;
        }
        out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> recentTools(const CatalogueIndex& index) {
    // Pairs a position with its parsed time, so each time is read once and not again for every
    // comparison of the sort.
    struct Recent {
        std::size_t index;
        std::int64_t at;
    };
    std::vector<Recent> recent;
    for (std::size_t i = 0; i < index.states.size(); ++i) {
        const std::optional<std::string>& at = index.states[i].lastStartedAt;
        // Tools that were never started have no time, or an empty one, and are left out
        // altogether.
        if (at && !at->empty()) {
            // A time that cannot be read counts as the oldest.
            recent.push_back({i, parseIsoInstant(*at).value_or(INT64_MIN)});
        }
    }
    // Newest first. The stable sort keeps catalogue order among equal times, including those that
    // could not be read: times 5, 9, 5 at positions 0, 1, 2 give 1, 0, 2.
    std::stable_sort(recent.begin(), recent.end(),
                     [](const Recent& a, const Recent& b) { return a.at > b.at; });
    std::vector<std::size_t> out;
    // At most eight are returned; a shorter list is returned whole.
    for (std::size_t i = 0; i < recent.size() && i < 8; ++i) {
        out.push_back(recent[i].index);
    }
    return out;
}

std::vector<std::size_t> toolsToContinue(const CatalogueIndex& index) {
    std::vector<std::size_t> installed;
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < index.states.size(); ++i) {
        // Both lists are gathered in one pass and stop growing at six. The second is a fallback
        // and never fills up the first: with ten tools and only position 8 installed the result is
        // {8}, and with none installed it is positions 0 to 5.
        if (isInstalledGroup(index.states[i].status) && installed.size() < 6) {
            installed.push_back(i);
        }
        if (all.size() < 6) {
            all.push_back(i);
        }
    }
    return installed.empty() ? all : installed;
}

const ui::Texts& textsFor(const AppState& state) {
    // A stored locale that cannot be parsed falls back to the default language, so a page always
    // has texts.
    return ui::texts(ui::parseLocale(state.settings.locale).value_or(ui::kDefaultLocale));
}

std::string_view toolGlyph(std::string_view iconKey) {
    // A known key is returned as the same view that came in, so it lives only as long as the
    // caller's string. An unknown key gets the general glyph.
    if (iconKey == "screenshot-ocr" || iconKey == "batch-rename" || iconKey == "receipt-parser") {
        return iconKey;
    }
    return "tool";
}

std::string_view statusIcon(const ToolStatus& status) {
    // Failed and Uninstalling share the warning icon. Statuses not listed here, whatever they are,
    // get the neutral "app" icon.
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
    // Only the home and library pages receive the cache; the others are built from the state alone
    // each time.
    switch (state.route.name) {
        case RouteName::home:
            return homeView(state, t, cache);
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
    // A route name outside the enum ends up on the home page, so there is something to show in
    // that case too.
    return homeView(state, t, cache);
}

}  // namespace kl
