#pragma once

// Pieces every view draws with: page heading and stack, content sections, counters, status
// labels and icons, the language switch, the tool tile and the tool action buttons.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/install_receipt.h"
#include "core/lifecycle_actions.h"
#include "ui/kit/kit.h"
#include "ui/views/views.h"

namespace kl::views {

using ui::str;

// The arguments of a navigate action to this route.
Json routeArgs(const Route& route);
ui::kit::Action navigateTo(const Route& route);

ui::Element pageHeading(std::string_view kicker, std::string_view title,
                        std::string_view description);
ui::Element pageStack(std::string_view routeClass, std::vector<ui::Element> blocks);

// A content section labelled by its heading (a third-level heading with the id `headingId`),
// with an optional paragraph beside it and an optional companion at the end of the head row
// (a counter, a badge or a button); the body follows the head row.
struct SectionOptions {
    std::string extraClass{};
    std::string headingId{};
    std::string heading{};
    std::string description{};
    std::optional<ui::Element> companion{};
    std::vector<ui::Element> body{};
};
ui::Element contentSection(SectionOptions options);

ui::Element counterPill(std::string_view text);

// A definition list (`metadata-list`) of label/value rows.
ui::Element metadataList(const std::vector<std::pair<std::string, std::string>>& rows);
// A wrapping row of pills, one per permission of the manifest, labelled by its text.
ui::Element permissionPills(const ui::Texts& t, const ToolManifest& manifest);

std::string_view statusLabel(const ui::Texts& t, const ToolStatus& status);
std::string_view actionIcon(ToolActionKind kind);
// The text of an action's label key in the `actions` section.
std::string_view actionLabel(const ui::Texts& t, const ToolAction& action);
ui::kit::ButtonVariant buttonVariant(ActionVariant variant);
// The button of one tool action: it reports `toolAction` with the kind and the tool id.
ui::Element toolActionButton(const ui::Texts& t, const ToolAction& action, std::string_view toolId,
                             bool disabled);
// "Roll back to {version}": reports `toolAction` with the kind rollBack and the tool id.
ui::Element rollBackButton(const ui::Texts& t, std::string_view toolId, std::string_view version);

// The manifest's platforms through their labels, joined with " / ".
std::string platformLine(const ui::Texts& t, const ToolManifest& manifest);

// The language switch of the top strip and of the settings view.
ui::Element languageSwitch(const AppState& state, const ui::Texts& t);

// The accessible name of a tile: "选择工具: {name} · {suffix}".
std::string tileAccessibleName(const ui::Texts& t, std::string_view name, std::string_view suffix);
// The tool's primary action's label ("" for a status without actions).
std::string primaryActionLabel(const ui::Texts& t, const ToolStatus& status);

// Who signed the installed version, from its install receipt: the algorithm, the key's
// fingerprint (short; the whole on hover and through its copy button), the package digest
// (short; the whole on hover) and when the check passed.
ui::Element signerList(const InstallReceipt& receipt, const ui::Texts& t);

// The receipt of the version in place, or nullptr: not installed, or installed before the
// hub kept receipts.
const InstallReceipt* installedReceipt(const AppState& state, const std::string& toolId,
                                       const ToolLifecycleState& lifecycle);

// The tile of a catalogue tool with the usual texts: the name, the meta line "status ·
// category", and the accessible name "选择工具: {name} · {meta} · {primary action}"; a recent
// tool's meta line and name tell when it was last opened instead.
ui::Element toolTile(const ToolTileInputs& in);

// The pause button of a queued or downloading task, the resume button of a paused one;
// nullopt for any other status (the checks and the placing cannot be paused).
std::optional<ui::Element> downloadPauseButton(const ui::Texts& t, const DownloadTask& task,
                                               std::string_view toolName);

// "{done} of {size}" for a task that has bytes, sizes as the package size is shown.
std::string downloadBytesSoFar(const ui::Texts& t, const DownloadTask& task);

}  // namespace kl::views
