#pragma once

// What a user can do with a tool: the actions each lifecycle status offers, the dispatcher
// that runs an action (install and update go to the install pipeline), the launch flow that
// asks the host to start the tool and records a LaunchSession, the uninstall flow that
// removes the tool's files, and the status groupings the views colour, count and filter by.
//
// The state steps are pure functions of the runtime state; the flows apply them through
// `updateRuntime` to the state current at that moment, and each follow-up step checks the
// status it expects ("launching" or "uninstalling") before it changes anything, so a
// catalogue sync that resets a status in between wins.

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics.h"
#include "core/install_pipeline.h"
#include "core/local_state.h"
#include "core/manifest.h"
#include "core/open_enum.h"
#include "core/records.h"

namespace kl {

class HostBridge;

// RollBack is never in an action set: the views offer it beside the set while the tool has
// a kept version (see canRollBack).
enum class ToolActionKind {
    Install,
    Update,
    Open,
    Uninstall,
    ViewDownloads,
    ViewActivity,
    RollBack
};
template <>
struct EnumTexts<ToolActionKind> {
    static constexpr std::array<std::string_view, 7> kTexts{
        "install", "update", "open", "uninstall", "viewDownloads", "viewActivity", "rollBack"};
};

enum class ActionVariant { Primary, Secondary, Danger };
template <>
struct EnumTexts<ActionVariant> {
    static constexpr std::array<std::string_view, 3> kTexts{"primary", "secondary", "danger"};
};

struct ToolAction {
    ToolActionKind kind = ToolActionKind::Install;
    // The key of the button's text in the `actions` section of the interface texts.
    std::string_view label;
    ActionVariant variant = ActionVariant::Primary;

    bool operator==(const ToolAction&) const = default;
};

// The actions a status offers, in order; the first is the tool's primary action.
[[nodiscard]] std::vector<ToolAction> toolActionsFor(const ToolStatus& status);

enum class StatusTone { Installed, Update, Busy, Failed, Available };
template <>
struct EnumTexts<StatusTone> {
    static constexpr std::array<std::string_view, 5> kTexts{"installed", "update", "busy", "failed",
                                                            "available"};
};

[[nodiscard]] StatusTone statusToneFor(const ToolStatus& status);

// installed, launching, running and updateAvailable.
[[nodiscard]] bool isInstalledGroup(const ToolStatus& status);

// The library's status filter: "all" passes every status, "available" passes available and
// notInstalled, "installed" the installed group; any other value only the status of that
// text.
[[nodiscard]] bool matchesStatusFilter(const ToolStatus& status, std::string_view filter);

// ---------------------------------------------------------------------------------------
// Launching and uninstalling (pure steps)

inline constexpr std::chrono::milliseconds kUninstallDelay{900};
// From a launch request to its success when no host is present to start anything.
inline constexpr std::chrono::milliseconds kHostlessLaunchDelay{850};

// Diagnostic lines (each followed by the error that caused it).
inline constexpr std::string_view kWarnLaunchFailed = "Kitelane 小工具启动失败。";
inline constexpr std::string_view kWarnToolFilesNotRemoved = "Kitelane 小工具文件删除失败。";
inline constexpr std::string_view kWarnRollbackFailed = "Kitelane 小工具版本回退失败。";
inline constexpr std::string_view kWarnReceiptUnreadable =
    "Kitelane 小工具安装回执无法读取，已停止打开。";

// {id: makeId("launch", tool id), toolId, entryCommand and launchArgs of the Windows package,
// status "launching", createdAt now}.
[[nodiscard]] LaunchSession newLaunchSession(const ToolManifest& manifest, const Clock& clock,
                                             Random& random);
// The same with the entry command and launch arguments of the installed version's receipt
// instead of the catalogue's, when there is a receipt.
[[nodiscard]] LaunchSession newLaunchSession(const ToolManifest& manifest,
                                             const InstallReceipt* receipt, const Clock& clock,
                                             Random& random);

// Whether beginLaunch accepts the tool's status (not available, notInstalled, downloading,
// launching or uninstalling).
[[nodiscard]] bool canBeginLaunch(const ToolStatus& status);

// The "is opening" entry, the session at the front of the list (20 kept) and the tool
// "launching"; unchanged when the status refuses (canBeginLaunch).
[[nodiscard]] HubRuntimeState beginLaunch(const HubRuntimeState& state,
                                          const ToolManifest& manifest,
                                          const LaunchSession& session, const Clock& clock,
                                          Random& random);

// For a tool still "launching": the "opened" entry, the tool's newest launching session
// "running" with its heartbeat now, and the tool "running" with lastStartedAt now.
[[nodiscard]] HubRuntimeState completeLaunch(const HubRuntimeState& state,
                                             const ToolManifest& manifest, const Clock& clock,
                                             Random& random);

// "{name} 启动失败，请确认工具包已安装。" / "{name} launch failed. Check that the tool package is
// installed.", with {name} the display name in `locale` in both texts.
[[nodiscard]] LocalizedText launchFailedMessage(const ToolManifest& manifest,
                                                std::string_view locale);

// Whatever the status: the failure entry with `message`, and the tool back to "installed"
// (with an installed version) or "available". The session stays "launching".
[[nodiscard]] HubRuntimeState failLaunch(const HubRuntimeState& state, const ToolManifest& manifest,
                                         const LocalizedText& message, const Clock& clock,
                                         Random& random);

// For an installed, running or updateAvailable tool: the "uninstall started" entry and the
// tool "uninstalling"; otherwise unchanged.
[[nodiscard]] HubRuntimeState beginUninstall(const HubRuntimeState& state,
                                             const ToolManifest& manifest, const Clock& clock,
                                             Random& random);

// For a tool still "uninstalling": the "uninstalled" entry and the tool "available" at the
// manifest's version, without an installed version, both checks pending (lastStartedAt
// stays); otherwise unchanged.
[[nodiscard]] HubRuntimeState completeUninstall(const HubRuntimeState& state,
                                                const ToolManifest& manifest, const Clock& clock,
                                                Random& random);

// ---------------------------------------------------------------------------------------
// Going back to the kept version (pure steps)

// Whether the tool may go back to a kept version now: installed, running or updateAvailable,
// with no active task (a rollback never races a placement of the same tool).
[[nodiscard]] bool canRollBack(const HubRuntimeState& state, const ToolManifest& manifest);

// The kept version `version` is in place again: the "rolled back" entry (category "update",
// metadata {version, fromVersion when one was recorded}), the installed version `version`,
// the latest version the catalogue's, both checks passed (the kept version was verified when
// it was installed), and a tool that was installed, running or updateAvailable becomes
// "updateAvailable" (or "installed" when the catalogue offers that very version); any other
// status stays.
[[nodiscard]] HubRuntimeState completeRollback(const HubRuntimeState& state,
                                               const ToolManifest& manifest,
                                               const std::string& version, const Clock& clock,
                                               Random& random);

// The rollback failed and nothing changed on disk: the failed entry (category "update",
// metadata {error: detail}); the tool's state stays.
[[nodiscard]] HubRuntimeState failRollback(const HubRuntimeState& state,
                                           const ToolManifest& manifest, const std::string& detail,
                                           const Clock& clock, Random& random);

// The installed versions the state records, made to follow the receipts of the versions in
// place: a hub ended between putting a version in place (an update, a rollback) and saving the
// state leaves the document a step behind the folders. A tool whose recorded installed
// version differs from its receipt's gets the receipt's; one that was installed, running or
// updateAvailable is then "installed" when that is the latest version and "updateAvailable"
// otherwise. Tools without a receipt or without an installed version are left alone; the
// state comes back unchanged when nothing differs.
[[nodiscard]] HubRuntimeState followInstalledReceipts(const HubRuntimeState& state,
                                                      const InstallReceipts& receipts);

// ---------------------------------------------------------------------------------------
// The dispatcher

inline constexpr std::string_view kDownloadsRoute = "downloads";

// What the flows work through. The shell provides it; every member must outlive the flows
// it starts (the shell cancels its timers when it closes).
struct ToolActionPorts {
    // The pipeline's ports; their worker also removes uninstalled tools' files.
    InstallPorts install;
    // Null when there is no native host: a launch then succeeds after kHostlessLaunchDelay
    // without starting anything.
    HostBridge* host = nullptr;
    WarningSink warn = warnToStderr;
    // The state and settings current at the moment of the call.
    std::function<const HubRuntimeState&()> runtime = nullptr;
    std::function<const HubSettings&()> settings = nullptr;
    std::function<void(RuntimeUpdater)> updateRuntime = nullptr;
    // The shell's navigation, selection and timer.
    std::function<void(std::string_view route)> navigate = nullptr;
    std::function<void(std::string_view toolId)> selectTool = nullptr;
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> schedule =
        nullptr;
    // Optional: the install receipt of the tool's version in place (readInstallReceipt).
    // Without it, or when the tool has none (installed before receipts existed), a launch
    // takes the catalogue's entry command and arguments.
    std::function<Result<std::optional<InstallReceipt>, std::string>(std::string_view toolId)>
        readReceipt = nullptr;
    // Optional: a tool's receipt changed (a version and its receipt were put in place, or the
    // tool's files were removed: nullopt).
    std::function<void(const std::string& toolId, const std::optional<InstallReceipt>& receipt)>
        receiptChanged = nullptr;
    // Optional: a tool's kept version changed (an update kept the version it replaced, or a
    // rollback or an uninstall took it away: nullopt).
    std::function<void(const std::string& toolId, const std::optional<KeptVersion>& kept)>
        keptVersionChanged = nullptr;
    // Optional: a new task was queued. When set, the owner of the queue starts its run when a
    // download slot is free; without it the run starts at once.
    std::function<void(const std::string& taskId)> queued = nullptr;
};

// The run of a download task of `manifest`: its steps go to `ports.updateRuntime`, and once
// the files are placed the receipt and the kept version are reported to the ports that want
// them. Used for a task started at once and for one its queue starts later.
[[nodiscard]] DownloadRun downloadRunFor(const ToolActionPorts& ports, TaskKind kind,
                                         const ToolManifest& manifest, const std::string& taskId);

// Runs an action for the catalogue tool `manifest` (its lifecycle state is read from the
// current runtime state). The tool is selected first. Then:
//  - install, update: with an active or paused task of the tool, only the Downloads view is
//    shown; otherwise a task is created, the Downloads view shown and the run started (or
//    the task handed to `queued`);
//  - open: the launch flow. Only a tool whose status beginLaunch accepts is started, with the
//    entry command and arguments of its install receipt (those of the catalogue only for a
//    tool without one); a receipt that is there but cannot be read fails the launch (the
//    reason goes to the diagnostics). The host's answer then completes or fails the launch
//    (a failure is also written to the diagnostics with the host's text);
//  - uninstall: the uninstall flow; 900 ms later, when the uninstall completes, the tool's
//    folder installed-tools/<id> is removed (a removal failure goes to the diagnostics);
//  - viewDownloads, viewActivity: the Downloads view;
//  - rollBack: for a tool canRollBack accepts, on the worker and without the network, the
//    kept version becomes `current` again (rollBackTool) and the version it replaces goes;
//    then completeRollback, the receipt of the version now in place and no kept version. A
//    failure leaves the folders as they were and logs failRollback (the reason also goes to
//    the diagnostics).
void runToolAction(ToolActionKind kind, const ToolManifest& manifest, const ToolActionPorts& ports);

}  // namespace kl
