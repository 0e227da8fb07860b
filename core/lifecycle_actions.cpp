/*
 * Decides which actions a tool offers in each status, computes the hub state that follows each
 * lifecycle step, and carries the actions out. The state functions take a state and return a new
 * one with a log entry and a lifecycle patch, without touching files or views. runToolAction
 * drives them through the ports: updateRuntime applies a step, slow file work runs on the worker,
 * and its outcome is posted back to the loop before state or views change. Since updates can be
 * applied later than they are requested, several steps check the status again and return the state
 * unchanged if it has moved on.
 */
#include "core/lifecycle_actions.h"

#include <algorithm>

#include "base/time.h"
#include "core/activity_log.h"
#include "platform/clock.h"
#include "platform/host_bridge.h"
#include "platform/loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"

namespace kl {

namespace {

ToolStatus statusOf(const HubRuntimeState& state, const ToolManifest& manifest) {
    return lifecycleStateFor(state.lifecycleStates, manifest).status;
}

bool isOneOf(const ToolStatus& status, std::initializer_list<ToolStatusKind> kinds) {
    for (ToolStatusKind kind : kinds) {
        if (status == kind) {
            return true;
        }
    }
    return false;
}

// The suffixes are appended directly to the display name, so each carries its own leading space: a
// tool named "Notes" with " opened" logs "Notes opened".
AuditLogEntry entryAbout(const ToolManifest& manifest, LogCategoryKind category,
                         LogStatusKind status, std::string_view zhSuffix, std::string_view enSuffix,
                         const Clock& clock, Random& random) {
    return toolLogEntry(LogCategory(category),
                        toolDisplayName(manifest, kLocaleZhCN) + std::string(zhSuffix),
                        toolDisplayName(manifest, kLocaleEnUS) + std::string(enSuffix), manifest,
                        LogStatus(status), clock, random);
}

// Sets the status alone. Callers that change more add it to the returned patch, as completeLaunch
// does with lastStartedAt.
LifecyclePatch statusPatch(ToolStatusKind status) {
    LifecyclePatch patch;
    patch.status = ToolStatus(status);
    return patch;
}

}  // namespace

// The action kind, not the label, decides what runs: a failed tool shows "retry" but carries
// Install, so it takes the same path as a first install. Busy statuses offer only a view of their
// progress, which keeps a second flow from being started from the buttons. RollBack is not among
// these actions.
std::vector<ToolAction> toolActionsFor(const ToolStatus& status) {
    using K = ToolActionKind;
    using V = ActionVariant;
    switch (status.kind()) {
        case ToolStatusKind::Installed:
        case ToolStatusKind::Running:
            return {{K::Open, "open", V::Primary}, {K::Uninstall, "uninstall", V::Danger}};
        case ToolStatusKind::UpdateAvailable:
            return {{K::Update, "update", V::Primary},
                    {K::Open, "open", V::Secondary},
                    {K::Uninstall, "uninstall", V::Danger}};
        case ToolStatusKind::Downloading:
            return {{K::ViewDownloads, "viewDownloads", V::Primary}};
        case ToolStatusKind::Launching:
        case ToolStatusKind::Uninstalling:
            return {{K::ViewActivity, "viewActivity", V::Primary}};
        case ToolStatusKind::Failed:
            return {{K::Install, "retry", V::Primary}};
        case ToolStatusKind::Available:
        // An unrecognised status is treated like a tool that is not installed, so the tool still
        // has a usable action.
        case ToolStatusKind::NotInstalled:
        case ToolStatusKind::Other:
            break;
    }
    return {{K::Install, "install", V::Primary}};
}

StatusTone statusToneFor(const ToolStatus& status) {
    switch (status.kind()) {
        case ToolStatusKind::Installed:
        case ToolStatusKind::Running:
            return StatusTone::Installed;
        case ToolStatusKind::UpdateAvailable:
            return StatusTone::Update;
        case ToolStatusKind::Downloading:
        case ToolStatusKind::Launching:
        case ToolStatusKind::Uninstalling:
            return StatusTone::Busy;
        case ToolStatusKind::Failed:
            return StatusTone::Failed;
        case ToolStatusKind::Available:
        case ToolStatusKind::NotInstalled:
        case ToolStatusKind::Other:
            break;
    }
    return StatusTone::Available;
}

// Launching counts as installed because the files are in place while the tool starts. Downloading
// and Uninstalling do not, even though an older version may still be on disk during an update.
bool isInstalledGroup(const ToolStatus& status) {
    return isOneOf(status, {ToolStatusKind::Installed, ToolStatusKind::Launching,
                            ToolStatusKind::Running, ToolStatusKind::UpdateAvailable});
}

// The three named filters are groups and have to be tested before the plain text comparison:
// "installed" also takes in running, launching and updatable tools. Any other filter matches only
// a status whose own text is equal to it, so an unknown filter gives no matches rather than all
// tools.
bool matchesStatusFilter(const ToolStatus& status, std::string_view filter) {
    if (filter == "all") {
        return true;
    }
    if (filter == "available") {
        return isOneOf(status, {ToolStatusKind::Available, ToolStatusKind::NotInstalled});
    }
    if (filter == "installed") {
        return isInstalledGroup(status);
    }
    return status.text() == filter;
}

// ---------------------------------------------------------------------------------------
// Launching and uninstalling

LaunchSession newLaunchSession(const ToolManifest& manifest, const Clock& clock, Random& random) {
    // With no receipt, the command and arguments are those of the manifest's Windows package.
    return newLaunchSession(manifest, nullptr, clock, random);
}

LaunchSession newLaunchSession(const ToolManifest& manifest, const InstallReceipt* receipt,
                               const Clock& clock, Random& random) {
    const ToolPackage& package = windowsPackage(manifest);
    LaunchSession session;
    session.id = makeId("launch", manifest.id, clock, random);
    session.toolId = manifest.id;
    // Command and arguments are taken from the same source, so a session never combines the
    // command of one version with the arguments of another.
    session.entryCommand = receipt != nullptr ? receipt->entryCommand : package.entryCommand;
    session.launchArgs = receipt != nullptr ? receipt->launchArgs : package.launchArgs;
    session.status = std::string(kLaunchStatusLaunching);
    session.createdAt = isoTimestamp(clock.nowMs());
    return session;
}

// Lists the statuses that forbid a launch, so whatever is not named is allowed: Installed,
// UpdateAvailable, Failed and Other, and also Running, which lets a running tool be opened again.
// Launching is refused so that a second click cannot add another session while the first is
// pending.
bool canBeginLaunch(const ToolStatus& status) {
    return !isOneOf(status, {ToolStatusKind::Available, ToolStatusKind::NotInstalled,
                             ToolStatusKind::Downloading, ToolStatusKind::Launching,
                             ToolStatusKind::Uninstalling});
}

HubRuntimeState beginLaunch(const HubRuntimeState& state, const ToolManifest& manifest,
                            const LaunchSession& session, const Clock& clock, Random& random) {
    // launch makes the same check, but this one runs on the state the update is really applied to,
    // which may have changed since.
    if (!canBeginLaunch(statusOf(state, manifest))) {
        return state;
    }
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs, {entryAbout(manifest, LogCategoryKind::Launch, LogStatusKind::Started,
                                    " 正在打开", " is opening", clock, random)});
    // New sessions go to the front, so the resize below drops the oldest ones. completeLaunch
    // relies on this order too.
    next.launchSessions.insert(next.launchSessions.begin(), session);
    if (next.launchSessions.size() > kMaxLaunchSessions) {
        next.launchSessions.resize(kMaxLaunchSessions);
    }
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest,
                                                statusPatch(ToolStatusKind::Launching));
    return next;
}

HubRuntimeState completeLaunch(const HubRuntimeState& state, const ToolManifest& manifest,
                               const Clock& clock, Random& random) {
    // Only a launch still in progress can complete. A late reply after a failure or a reset leaves
    // the state alone instead of marking the tool as running.
    if (statusOf(state, manifest) != ToolStatusKind::Launching) {
        return state;
    }
    std::string now = isoTimestamp(clock.nowMs());
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs, {entryAbout(manifest, LogCategoryKind::Launch, LogStatusKind::Succeeded,
                                    " 已打开", " opened", clock, random)});
    // Sessions are newest first, so the first match is this tool's latest launch. The break leaves
    // older entries that still say launching as they are.
    for (LaunchSession& session : next.launchSessions) {
        if (session.toolId == manifest.id && session.status == kLaunchStatusLaunching) {
            session.status = std::string(kLaunchStatusRunning);
            session.lastHeartbeatAt = now;
            break;
        }
    }
    LifecyclePatch patch = statusPatch(ToolStatusKind::Running);
    patch.lastStartedAt = now;
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest, patch);
    return next;
}

LocalizedText launchFailedMessage(const ToolManifest& manifest, std::string_view locale) {
    std::string name = localize(manifest.displayName, locale);
    return LocalizedText::of(name + " 启动失败，请确认工具包已安装。",
                             name + " launch failed. Check that the tool package is installed.");
}

// Also used when the receipt could not be read, before any session exists, so it does not require
// the status to be Launching. The status check at the top of launch is what keeps it from
// overwriting another flow.
HubRuntimeState failLaunch(const HubRuntimeState& state, const ToolManifest& manifest,
                           const LocalizedText& message, const Clock& clock, Random& random) {
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs,
        {toolLogEntry(LogCategory(LogCategoryKind::Launch), localize(message, kLocaleZhCN),
                      localize(message, kLocaleEnUS), manifest, LogStatus(LogStatusKind::Failed),
                      clock, random)});
    // The status to fall back to comes from installedVersion: a tool that has one returns to
    // Installed and can be opened again, one without returns to Available.
    bool installed =
        lifecycleStateFor(state.lifecycleStates, manifest).installedVersion.has_value();
    next.lifecycleStates = upsertLifecycleState(
        next.lifecycleStates, manifest,
        statusPatch(installed ? ToolStatusKind::Installed : ToolStatusKind::Available));
    return next;
}

// Starts only from a settled, installed status. In any other, such as Downloading or Launching,
// the state comes back unchanged with no log entry, and uninstall later finds that there is
// nothing to complete.
HubRuntimeState beginUninstall(const HubRuntimeState& state, const ToolManifest& manifest,
                               const Clock& clock, Random& random) {
    if (!isOneOf(statusOf(state, manifest), {ToolStatusKind::Installed, ToolStatusKind::Running,
                                             ToolStatusKind::UpdateAvailable})) {
        return state;
    }
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs, {entryAbout(manifest, LogCategoryKind::Uninstall, LogStatusKind::Started,
                                    " 开始卸载", " uninstall started", clock, random)});
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest,
                                                statusPatch(ToolStatusKind::Uninstalling));
    return next;
}

HubRuntimeState completeUninstall(const HubRuntimeState& state, const ToolManifest& manifest,
                                  const Clock& clock, Random& random) {
    // The status must still be the one beginUninstall set. If something else replaced it during
    // the delay, the tool keeps its installed version.
    if (statusOf(state, manifest) != ToolStatusKind::Uninstalling) {
        return state;
    }
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs, {entryAbout(manifest, LogCategoryKind::Uninstall, LogStatusKind::Succeeded,
                                    " 已卸载", " uninstalled", clock, random)});
    LifecyclePatch patch = statusPatch(ToolStatusKind::Available);
    // The version has to be emptied explicitly: failLaunch and followInstalledReceipts both take
    // its presence to mean that the tool is installed.
    patch.installedVersion = kClear;
    patch.latestVersion = manifest.version;
    // The check results belonged to the package that is now gone, so the next install starts with
    // both pending.
    patch.security = SecurityPatch{CheckState::Pending, CheckState::Pending};
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest, patch);
    return next;
}

// ---------------------------------------------------------------------------------------
// Going back to the kept version

bool canRollBack(const HubRuntimeState& state, const ToolManifest& manifest) {
    return isOneOf(statusOf(state, manifest), {ToolStatusKind::Installed, ToolStatusKind::Running,
                                               ToolStatusKind::UpdateAvailable}) &&
           !hasActiveTask(state, manifest.id);
}

// Runs after the files have been swapped, so it records the version whatever the status is;
// refusing would leave the state naming a version that is no longer in place. With 2.1.0 installed
// and in the manifest and 2.0.0 kept, the log gets version 2.0.0 and fromVersion 2.1.0,
// installedVersion becomes 2.0.0 and the status becomes UpdateAvailable.
HubRuntimeState completeRollback(const HubRuntimeState& state, const ToolManifest& manifest,
                                 const std::string& version, const Clock& clock, Random& random) {
    // Read from the incoming state, because fromVersion and the status test need the values from
    // before the patch.
    const ToolLifecycleState lifecycle = lifecycleStateFor(state.lifecycleStates, manifest);
    Json metadata{{"version", version}};
    if (lifecycle.installedVersion) {
        metadata["fromVersion"] = *lifecycle.installedVersion;
    }
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs,
        {toolLogEntry(LogCategory(LogCategoryKind::Update),
                      toolDisplayName(manifest, kLocaleZhCN) + " 已回退到 " + version,
                      toolDisplayName(manifest, kLocaleEnUS) + " rolled back to " + version,
                      manifest, LogStatus(LogStatusKind::Succeeded), clock, random, std::nullopt,
                      std::move(metadata))});
    LifecyclePatch patch;
    patch.installedVersion = version;
    patch.latestVersion = manifest.version;
    patch.security = SecurityPatch{CheckState::Passed, CheckState::Passed};
    // A status that belongs to another flow, such as Launching, is kept so that this flow can
    // still finish; only settled ones are recomputed.
    if (isOneOf(lifecycle.status, {ToolStatusKind::Installed, ToolStatusKind::Running,
                                   ToolStatusKind::UpdateAvailable})) {
        patch.status = ToolStatus(version == manifest.version ? ToolStatusKind::Installed
                                                              : ToolStatusKind::UpdateAvailable);
    }
    next.lifecycleStates = upsertLifecycleState(next.lifecycleStates, manifest, patch);
    return next;
}

// Only writes a log entry. The lifecycle is left as it was, since the current version stays, and
// the error text goes into the metadata rather than the message.
HubRuntimeState failRollback(const HubRuntimeState& state, const ToolManifest& manifest,
                             const std::string& detail, const Clock& clock, Random& random) {
    HubRuntimeState next = state;
    next.auditLogs = mergeLogEntries(
        next.auditLogs,
        {toolLogEntry(LogCategory(LogCategoryKind::Update),
                      toolDisplayName(manifest, kLocaleZhCN) + " 版本回退失败，当前版本保持不变。",
                      toolDisplayName(manifest, kLocaleEnUS) +
                          " could not go back to the kept version; the current version stays.",
                      manifest, LogStatus(LogStatusKind::Failed), clock, random, std::nullopt,
                      Json{{"error", detail}})});
    return next;
}

// Brings the stored state in line with what is on disk, the receipt winning over the recorded
// version. If the state says 1.4.0, the receipt 1.3.0 and latestVersion is 1.4.0, the tool becomes
// 1.3.0 with UpdateAvailable.
HubRuntimeState followInstalledReceipts(const HubRuntimeState& state,
                                        const InstallReceipts& receipts) {
    HubRuntimeState next = state;
    bool changed = false;
    for (ToolLifecycleState& lifecycle : next.lifecycleStates) {
        auto receipt = receipts.find(lifecycle.toolId);
        // A tool recorded as not installed is skipped even if a receipt exists, so this never
        // marks a tool as installed. One without a receipt keeps its recorded version.
        if (!lifecycle.installedVersion || receipt == receipts.end() ||
            *lifecycle.installedVersion == receipt->second.version) {
            continue;
        }
        const std::string& version = receipt->second.version;
        lifecycle.installedVersion = version;
        // Busy and failed statuses stay as they are; only the version under them is corrected.
        if (isOneOf(lifecycle.status, {ToolStatusKind::Installed, ToolStatusKind::Running,
                                       ToolStatusKind::UpdateAvailable})) {
            lifecycle.status =
                ToolStatus(version == lifecycle.latestVersion ? ToolStatusKind::Installed
                                                              : ToolStatusKind::UpdateAvailable);
        }
        changed = true;
    }
    return changed ? next : state;
}

// ---------------------------------------------------------------------------------------
// The dispatcher

namespace {

// Reads the tool's kept version on the worker and reports it on the loop.
void refreshKeptVersion(const std::string& toolId, const ToolActionPorts& ports) {
    if (!ports.keptVersionChanged) {
        return;
    }
    const InstallPorts& install = ports.install;
    // The job outlives this call, so the folder, id and callbacks are copied. The loop is held by
    // reference and must outlive the worker's jobs.
    install.worker.run([dataFolder = install.dataFolder, toolId, &loop = install.loop,
                        changed = ports.keptVersionChanged, stopped = install.stopped] {
        std::optional<KeptVersion> kept = readKeptVersion(dataFolder, toolId);
        loop.post([changed, stopped, toolId, kept = std::move(kept)] {
            // Asked on the loop at delivery time, not when the job starts, because the hub may
            // stop while the folder is being read and the callback must not run after that.
            if (!(stopped && stopped())) {
                changed(toolId, kept);
            }
        });
    });
}

}  // namespace

DownloadRun downloadRunFor(const ToolActionPorts& ports, TaskKind kind,
                           const ToolManifest& manifest, const std::string& taskId) {
    DownloadRun run{ports.settings(), kind, manifest, taskId, ports.updateRuntime, nullptr};
    if (ports.receiptChanged || ports.keptVersionChanged) {
        // The ports are captured by value because the run is used after this function has
        // returned. With neither callback set, installed stays empty and no disk read is started.
        run.installed = [ports](const InstallReceipt& receipt) {
            if (ports.receiptChanged) {
                ports.receiptChanged(receipt.toolId, receipt);
            }
            // The placement kept the version it replaced (or none).
            refreshKeptVersion(receipt.toolId, ports);
        };
    }
    return run;
}

namespace {

void startDownload(TaskKind kind, const ToolManifest& manifest, const ToolActionPorts& ports) {
    // One active task per tool: asking again only shows the downloads page, where the existing
    // task is listed.
    if (hasActiveTask(ports.runtime(), manifest.id)) {
        ports.navigate(kDownloadsRoute);
        return;
    }
    const InstallPorts& install = ports.install;
    std::string taskId = newTaskId(kind, manifest.id, install.clock, install.random);
    // createDownloadTask has the final say on whether a task is made. The id is chosen beforehand
    // so that the code below can look for exactly this task.
    ports.updateRuntime([manifest, kind, taskId, &clock = install.clock,
                         &random = install.random](const HubRuntimeState& state) {
        return createDownloadTask(state, manifest, kind, taskId, clock, random);
    });
    ports.navigate(kDownloadsRoute);
    // Only a task that was actually created is run.
    auto created = [taskId](const HubRuntimeState& state) {
        return std::any_of(state.downloadTasks.begin(), state.downloadTasks.end(),
                           [&taskId](const DownloadTask& task) { return task.id == taskId; });
    };
    auto start = [ports, kind, manifest, taskId] {
        runDownloadTask(ports.install, downloadRunFor(ports, kind, manifest, taskId));
    };
    // With a queue attached, the id is handed over and nothing is started here. The receiver has
    // to check that the task exists, since the update may not have been applied yet.
    if (ports.queued) {
        ports.queued(taskId);
        return;
    }
    // The usual case: the update was applied at once and the task can start in the same turn.
    if (created(ports.runtime())) {
        start();
        return;
    }
    // An action started while the state is delivering another change (from an observer, say)
    // has its update queued behind that change: it is applied before this turn of the loop
    // ends, so the next turn finds the task if it was made.
    install.loop.post([ports, created, start] {
        // The hub may have stopped between the post and this turn, so that is checked again before
        // any work begins.
        const bool stopped = ports.install.stopped && ports.install.stopped();
        if (!stopped && created(ports.runtime())) {
            start();
        }
    });
}

void launch(const ToolManifest& manifest, const ToolActionPorts& ports) {
    // A tool whose status changed since its actions were shown (it is downloading now, say)
    // is not started: starting it could run a version that is being replaced, and a failed
    // start would reset a status that belongs to another flow.
    if (!canBeginLaunch(statusOf(ports.runtime(), manifest))) {
        return;
    }
    const InstallPorts& install = ports.install;
    // What the installed version's receipt says is started, not what the catalogue says now.
    std::optional<InstallReceipt> receipt;
    if (ports.readReceipt) {
        Result<std::optional<InstallReceipt>, std::string> read = ports.readReceipt(manifest.id);
        // An unreadable receipt stops the launch. Falling back to the manifest would run a command
        // that was not recorded for the installed version. An absent receipt is different: it
        // leaves the optional empty and the manifest's command is used.
        if (!read) {
            LocalizedText message = launchFailedMessage(manifest, ports.settings().locale);
            ports.updateRuntime([manifest, message, &clock = install.clock,
                                 &random = install.random](const HubRuntimeState& state) {
                return failLaunch(state, manifest, message, clock, random);
            });
            ports.warn(kWarnReceiptUnreadable, read.error());
            return;
        }
        receipt = std::move(read).value();
    }
    LaunchSession session =
        newLaunchSession(manifest, receipt ? &*receipt : nullptr, install.clock, install.random);
    // Must come before the host is called: completeLaunch acts only on the Launching status that
    // this sets.
    ports.updateRuntime([manifest, session, &clock = install.clock,
                         &random = install.random](const HubRuntimeState& state) {
        return beginLaunch(state, manifest, session, clock, random);
    });
    // Shared by the hostless and the host path. It copies the update callback because it runs
    // after launch has returned.
    auto complete = [manifest, update = ports.updateRuntime, &clock = install.clock,
                     &random = install.random] {
        update([manifest, &clock, &random](const HubRuntimeState& state) {
            return completeLaunch(state, manifest, clock, random);
        });
    };
    // Without a host no process is started; the launch is simply reported as complete after a
    // delay, so the status still passes through Launching to Running.
    if (ports.host == nullptr) {
        ports.schedule(kHostlessLaunchDelay, complete);
        return;
    }
    Json args{{"toolId", manifest.id},
              {"entryCommand", session.entryCommand},
              {"launchArgs", session.launchArgs}};
    // The settings are captured as a function, not as a value, so a failure message uses the
    // locale in force when the reply arrives.
    ports.host->call("launch_tool_process", std::move(args),
                     [manifest, complete, settings = ports.settings, update = ports.updateRuntime,
                      warn = ports.warn, &clock = install.clock,
                      &random = install.random](HostBridge::Reply reply) {
                         if (reply) {
                             complete();
                             return;
                         }
                         LocalizedText message = launchFailedMessage(manifest, settings().locale);
                         update([manifest, message, &clock, &random](const HubRuntimeState& state) {
                             return failLaunch(state, manifest, message, clock, random);
                         });
                         warn(kWarnLaunchFailed, reply.error());
                     });
}

void uninstall(const ToolManifest& manifest, const ToolActionPorts& ports) {
    const InstallPorts& install = ports.install;
    ports.updateRuntime(
        [manifest, &clock = install.clock, &random = install.random](const HubRuntimeState& state) {
            return beginUninstall(state, manifest, clock, random);
        });
    // Scheduled even if beginUninstall refused, since the callback checks the status itself. With
    // two quick requests, the first callback moves the tool to Available and the second finds
    // nothing to complete, so the files are removed once.
    ports.schedule(kUninstallDelay, [manifest, ports] {
        const InstallPorts& later = ports.install;
        // The files go only when the uninstall itself completes; a sync that reset the
        // status in the meantime keeps the tool installed, files and all.
        bool completes = statusOf(ports.runtime(), manifest) == ToolStatusKind::Uninstalling;
        // The status has to be read before this update: completeUninstall moves it to Available,
        // and a later read would never find Uninstalling.
        ports.updateRuntime(
            [manifest, &clock = later.clock, &random = later.random](const HubRuntimeState& state) {
                return completeUninstall(state, manifest, clock, random);
            });
        if (!completes) {
            return;
        }
        later.worker.run([dataFolder = later.dataFolder, toolId = manifest.id, &loop = later.loop,
                          warn = ports.warn, changed = ports.receiptChanged,
                          keptChanged = ports.keptVersionChanged, stopped = later.stopped] {
            // The tool's folder holds the kept version too: both go.
            Status<std::string> removed = removeInstalledTool(dataFolder, toolId);
            loop.post([warn, changed, keptChanged, stopped, toolId, removed = std::move(removed)] {
                // The receipt and the kept version are reported as gone only after the removal has
                // succeeded, so the views do not drop them while files may remain. The warning is
                // given even when the hub is stopping.
                if (!removed) {
                    warn(kWarnToolFilesNotRemoved, removed.error());
                    return;
                }
                if (stopped && stopped()) {
                    return;
                }
                // An empty value tells the receiver to forget the tool's receipt, where
                // downloadRunFor passes the new one.
                if (changed) {
                    changed(toolId, std::nullopt);
                }
                if (keptChanged) {
                    keptChanged(toolId, std::nullopt);
                }
            });
        });
    });
}

// The result of a rollback, applied on the loop: `kept` is the version now in place, or the
// failure's text.
void finishRollback(const ToolManifest& manifest, const ToolActionPorts& ports,
                    const Result<KeptVersion, std::string>& outcome) {
    const InstallPorts& install = ports.install;
    if (install.stopped && install.stopped()) {
        return;
    }
    if (!outcome) {
        ports.updateRuntime([manifest, detail = outcome.error(), &clock = install.clock,
                             &random = install.random](const HubRuntimeState& state) {
            return failRollback(state, manifest, detail, clock, random);
        });
        ports.warn(kWarnRollbackFailed, outcome.error());
        // After a failure the kept version may or may not still be there, so it is read again from
        // disk instead of being assumed.
        refreshKeptVersion(manifest.id, ports);
        return;
    }
    ports.updateRuntime([manifest, version = outcome->receipt.version, &clock = install.clock,
                         &random = install.random](const HubRuntimeState& state) {
        return completeRollback(state, manifest, version, clock, random);
    });
    if (ports.receiptChanged) {
        ports.receiptChanged(manifest.id, outcome->receipt);
    }
    // Going back uses up the kept version: it is now the current one, and the version it replaced
    // is removed rather than kept, so there is nothing further to go back to.
    if (ports.keptVersionChanged) {
        ports.keptVersionChanged(manifest.id, std::nullopt);
    }
}

void rollBack(const ToolManifest& manifest, const ToolActionPorts& ports) {
    // Checked on the loop before the worker starts. The status can still change while files are
    // moved, which is why completeRollback accepts any status.
    if (!canRollBack(ports.runtime(), manifest)) {
        return;
    }
    const InstallPorts& install = ports.install;
    install.worker.run([manifest, ports, dataFolder = install.dataFolder, &loop = install.loop] {
        // Captures by reference because it is called only inside this worker job. The lambda it
        // posts runs later on the loop and therefore owns copies of everything it uses.
        auto report = [&](Result<KeptVersion, std::string> outcome) {
            loop.post([manifest, ports, outcome = std::move(outcome)] {
                finishRollback(manifest, ports, outcome);
            });
        };
        // Read before the swap, while the receipt is still in the previous version's folder. A
        // folder without a valid receipt is refused here, before any file is moved.
        std::optional<KeptVersion> kept = readKeptVersion(dataFolder, manifest.id);
        if (!kept) {
            report(
                fail("no earlier version of " + manifest.id + " with a readable receipt is kept"));
            return;
        }
        // The state follows as soon as the kept version is in place; the version it replaced
        // is removed meanwhile.
        Status<std::string> done = rollBackTool(dataFolder, manifest.id, [&] { report(*kept); });
        if (!done) {
            report(fail(std::move(done).error()));
        }
    });
}

}  // namespace

// Carries out one action for a tool. The tool is selected first, so it is in focus even when the
// action is then refused because its status has changed. Each branch checks for itself whether it
// may proceed, so a caller may pass an action that was shown some time ago.
void runToolAction(ToolActionKind kind, const ToolManifest& manifest,
                   const ToolActionPorts& ports) {
    ports.selectTool(manifest.id);
    switch (kind) {
        case ToolActionKind::Install:
            startDownload(TaskKind::Install, manifest, ports);
            return;
        case ToolActionKind::Update:
            startDownload(TaskKind::Update, manifest, ports);
            return;
        case ToolActionKind::Open:
            launch(manifest, ports);
            return;
        case ToolActionKind::Uninstall:
            uninstall(manifest, ports);
            return;
        // Both views lead to the same page; the two kinds differ only in the label on the button.
        case ToolActionKind::ViewDownloads:
        case ToolActionKind::ViewActivity:
            ports.navigate(kDownloadsRoute);
            return;
        case ToolActionKind::RollBack:
            rollBack(manifest, ports);
            return;
    }
}

}  // namespace kl
