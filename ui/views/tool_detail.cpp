/*
 * Builds the page of the selected tool, or an empty state with a way back to the library when no
 * entry is selected. toolDetailView looks up the entry once and hands it to summaryPanel for the
 * badges and action buttons, then fills the facts, permissions, signer, capabilities and changelog
 * sections itself. The lifecycle state drives most of the choices: which actions are offered,
 * whether a failed check is shown and what the signer section can say.
 */
#include "app/shell_state.h"
#include "ui/views/view_parts.h"

namespace kl {

namespace {

using ui::el;
using ui::Element;
using views::str;
namespace kit = ui::kit;

// Carries the same page class as the full detail page, so rules tied to that class apply to both.
Element noToolState(const ui::Texts& t) {
    return views::pageStack("tool-detail-view",
                            {kit::emptyState({
                                .title = str(t["inspector.noTool"]),
                                .action = kit::button({
                                    .label = str(t["actions.backToLibrary"]),
                                    .variant = kit::ButtonVariant::primary,
                                    .iconKey = "library",
                                    .action = views::navigateTo(Route{RouteName::library, {}}),
                                }),
                            })});
}

Element summaryPanel(const AppState& state, const CatalogueEntry& entry, const ui::Texts& t) {
    const ToolManifest& manifest = *entry.manifest;
    const ToolLifecycleState& lifecycle = entry.state;
    Element badges =
        el("div")
            .cls("detail-status-row")
            .add(kit::statusBadge(kit::BadgeTone::neutral,
                                  t.group(ui::TextGroup::categories, manifest.category), "library"))
            .add(kit::statusBadge(kit::BadgeTone::accent, views::statusLabel(t, lifecycle.status),
                                  statusIcon(lifecycle.status)))
            .add(kit::statusBadge(kit::BadgeTone::quiet, manifest.publisher, "account"));
    // This badge only says that a check failed; the signer section further down the page lists
    // which one.
    if (lifecycle.security.anyFailed()) {
        badges.add(kit::statusBadge(kit::BadgeTone::danger, t["detail.securityFailure"], "danger",
                                    "detail-security-failure"));
    }
    // Looked up once for the tool and used below to hold back the buttons that would start another
    // task.
    const bool busy = hasActiveTask(state.runtime, manifest.id);
    // Going back to the kept version sits with the tool's other actions, before the one that
    // removes it.
    std::optional<Element> rollBack;
    // Two conditions must hold: a kept version exists, and canRollBack agrees for the present
    // runtime state. The lookup comes first because the button names the version from the kept
    // receipt.
    if (auto kept = state.keptVersions->find(manifest.id);
        kept != state.keptVersions->end() && canRollBack(state.runtime, manifest)) {
        rollBack = views::rollBackButton(t, manifest.id, kept->second.receipt.version);
    }
    Element actions = el("div").cls("tool-action-row");
    for (const ToolAction& action : toolActionsFor(lifecycle.status)) {
        // The exchange empties rollBack as the button is added, so a second Danger action does not
        // add it again and neither does the check after the loop. Actions of Primary, Secondary,
        // Danger become Primary, Secondary, roll back, Danger.
        if (rollBack && action.variant == ActionVariant::Danger) {
            actions.add(*std::exchange(rollBack, std::nullopt));
        }
        // Only installing and updating are disabled while the tool has an active task. Buttons of
        // other kinds stay enabled.
        const bool startsTask =
            action.kind == ToolActionKind::Install || action.kind == ToolActionKind::Update;
        actions.add(views::toolActionButton(t, action, manifest.id, startsTask && busy));
    }
    // Still set only when the status offers no Danger action; the button then goes last.
    if (rollBack) {
        actions.add(std::move(*rollBack));
    }
    return el("section")
        .cls("detail-summary-panel")
        .setAttr("aria-labelledby", "detail-overview-heading")
        .add(
            el("div")
                .cls("detail-summary-main")
                .add(
                    el("h3").setAttr("id", "detail-overview-heading").addText(t["detail.overview"]))
                .add(std::move(badges)))
        .add(std::move(actions));
}

// Which check failed and why, in plain words, for a tool a failed check marked.
Element failedChecks(const ToolLifecycleState& lifecycle, const ui::Texts& t) {
    // The two checks are tested separately, so both lines can appear, the digest before the
    // signature.
    Element list = el("ul").cls("failed-checks");
    if (lifecycle.security.sha256 == CheckState::Failed) {
        list.add(el("li").cls("failed-check").addText(t["detail.checkFailedSha256"]));
    }
    if (lifecycle.security.signature == CheckState::Failed) {
        list.add(el("li").cls("failed-check").addText(t["detail.checkFailedSignature"]));
    }
    return list;
}

// For the plain sections of this page: no description and nothing beside the heading. The views
// are copied into strings, so they need to live only for the call.
Element listSection(std::string_view headingId, std::string_view heading, Element body,
                    std::string_view extraClass = {}) {
    return views::contentSection({
        .extraClass = str(extraClass),
        .headingId = str(headingId),
        .heading = str(heading),
        .body = {std::move(body)},
    });
}

}  // namespace

Element toolDetailView(const AppState& state, const ui::Texts& t) {
    std::optional<CatalogueEntry> entry = selectedEntry(state);
    // Everything below dereferences the entry, so this return has to come first.
    if (!entry) {
        return noToolState(t);
    }
    const ToolManifest& manifest = *entry->manifest;
    const ToolLifecycleState& lifecycle = entry->state;
    const std::string& locale = state.settings.locale;

    // A missing start time is passed on as empty text, and an empty result is shown as "never
    // started" in the list below.
    std::string lastStarted = t.date(lifecycle.lastStartedAt.value_or(""));
    // The rows appear in this order. The installed version falls back to a "not installed" text,
    // while the latest version is shown as stored.
    Element info = views::metadataList({
        {str(t["inspector.version"]), manifest.version},
        {str(t["detail.installedVersion"]),
         lifecycle.installedVersion.value_or(str(t["lifecycle.notInstalled"]))},
        {str(t["detail.latestVersion"]), lifecycle.latestVersion},
        {str(t["detail.lastStartedAt"]),
         lastStarted.empty() ? str(t["detail.neverStarted"]) : lastStarted},
        {str(t["inspector.publisher"]), manifest.publisher},
        {str(t["inspector.platform"]), views::platformLine(t, manifest)},
        {str(t["inspector.packageSize"]),
         ui::packageSize(static_cast<std::int64_t>(manifest.package.sizeBytes))},
    });
    Element grid =
        el("div")
            .cls("detail-grid")
            .add(listSection("detail-info-heading", t["detail.toolInfo"], std::move(info)))
            .add(listSection("detail-permissions-heading", t["inspector.permissions"],
                             views::permissionPills(t, manifest)));

    // The labels keep the manifest's order. A tool without capabilities still gets the section,
    // with an empty list.
    Element capabilities = el("ul").cls("capability-list");
    for (const AiCapability& capability : manifest.aiCapabilities) {
        capabilities.add(el("li")
                             .cls("capability-row")
                             .add(el("span")
                                      .cls("capability-label")
                                      .addText(localize(capability.label, locale))));
    }
    // The signer of what is installed, and the checks that failed.
    Element signer = el("div").cls("signer-body");
    // Kept for the last branch below, where a failed check changes what may be said about a tool
    // that is not installed.
    const bool markedFailed = lifecycle.security.anyFailed();
    if (markedFailed) {
        signer.add(failedChecks(lifecycle, t));
    }
    // Four cases: a receipt gives the signer's details; an installed tool without one gets a note
    // that there is no receipt; a tool not installed gets a note saying so; and if that tool has a
    // failed check, the list of failures stands alone.
    if (const InstallReceipt* receipt = views::installedReceipt(state, manifest.id, lifecycle)) {
        signer.add(views::signerList(*receipt, t));
    } else if (lifecycle.installedVersion) {
        signer.add(el("p").cls("signer-unknown").addText(t["detail.noReceipt"]));
    } else if (!markedFailed) {
        signer.add(el("p").cls("signer-unknown").addText(t["detail.notInstalledSigner"]));
    }

    // Lines keep the manifest's order and are shown in the language of the settings, like the
    // summary and the capabilities.
    Element changelog = el("ul").cls("activity-list");
    for (const LocalizedText& line : manifest.changelog) {
        changelog.add(el("li").cls("activity-line").addText(localize(line, locale)));
    }

    return views::pageStack(
        "tool-detail-view",
        {views::pageHeading(t["detail.kicker"], toolDisplayName(manifest, locale),
                            localize(manifest.summary, locale)),
         summaryPanel(state, *entry, t), std::move(grid),
         listSection("detail-signer-heading", t["detail.signer"], std::move(signer),
                     "detail-signer"),
         listSection("detail-ai-heading", t["detail.aiCapabilities"], std::move(capabilities)),
         listSection("detail-changelog-heading", t["detail.changelog"], std::move(changelog))});
}

}  // namespace kl
