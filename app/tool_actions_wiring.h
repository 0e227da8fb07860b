#pragma once

// Ties the tool actions (install, update, open, uninstall, and the views they lead to) to the
// app state. The views call run() with an action kind and a tool id; the wiring finds the
// tool in the catalogue and hands the action to runToolAction with the state, the settings,
// the shell's navigation and its timers.
//
// Timers still pending when the wiring goes are cancelled, and nothing a running flow does
// later (a download step, a host reply) reaches the state any more.
//
// Downloads run from a queue: at most the settings' maxParallelDownloads at once, the other
// queued tasks waiting in the order they were queued; a paused task holds no slot. The
// settings' speed cap is shared evenly by the downloads running, and a change of either
// setting applies at once. Kept partial downloads go when they are older than a week and
// when the catalogue offers their tool at another version.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "app/shell_timers.h"
#include "base/lifetime.h"
#include "base/store.h"
#include "core/lifecycle_actions.h"
#include "platform/archive_extract.h"
#include "platform/loop.h"

namespace kl {

class HttpClient;
class HostBridge;
class Worker;

struct ToolActionsWiringPorts {
    Loop& loop;
    const Clock& clock;
    Random& random;
    HostBridge* host = nullptr;
    // Null: no network; every package request fails as if nothing answered.
    HttpClient* http = nullptr;
    Worker& worker;
    // The hub data folder (downloads/ and installed-tools/ live in it).
    std::filesystem::path dataFolder = {};
    WarningSink warn = warnToStderr;
    ArchiveLimits archiveLimits = {};
    // The shell's timers, which close with the interface; null: timers of the wiring's own.
    ShellTimers* timers = nullptr;
};

class ToolActionsWiring {
public:
    // Removes the unnamed files earlier runs left in the downloads folder and kept partial
    // downloads older than a week, and reads the install receipts of the installed tools and
    // their kept versions into the state (on the worker; they arrive a loop turn later). Both
    // follow every install, update, rollback and uninstall. Once the receipts and the stored
    // state are both there, the installed versions the state records follow the receipts
    // (followInstalledReceipts), once.
    ToolActionsWiring(Store<AppState>& store, ToolActionsWiringPorts ports);
    ~ToolActionsWiring();
    ToolActionsWiring(const ToolActionsWiring&) = delete;
    ToolActionsWiring& operator=(const ToolActionsWiring&) = delete;

    // Runs the action for the catalogue tool `toolId`. False (and nothing happens) when the
    // catalogue holds no such tool.
    bool run(ToolActionKind kind, std::string_view toolId);
    // The same with the kind as its text ("install", "viewDownloads", …); false also for an
    // unknown kind.
    bool run(std::string_view kind, std::string_view toolId);

    // Removes every tool's kept version (on the worker) and then shows what is left (a
    // removal that failed goes to the diagnostics). A second call while one runs does
    // nothing.
    void freeKeptVersions();
    // Pauses a queued or downloading task (false when it is neither, or its body is complete
    // and being checked).
    bool pause(std::string_view taskId);
    // Puts a paused task back into the queue (false when it is not paused or its tool is not
    // in the catalogue).
    bool resume(std::string_view taskId);

    // The shell's navigation and selection. Until they are set, navigating and selecting do
    // nothing.
    void setNavigation(std::function<void(std::string_view route)> navigate,
                       std::function<void(std::string_view toolId)> selectTool);

private:
    ToolActionPorts actionPorts();
    void schedule(std::chrono::milliseconds delay, std::function<void()> task);
    void observed(const AppState& before, const AppState& after);
    // Starts queued tasks while slots are free.
    void pump();
    void startRun(const DownloadTask& task, const ToolManifest& manifest);
    // Shares the cap among the running downloads.
    void applySpeedLimit();
    void pruneKeptDownloads();
    // A step of the task `taskId` that only a task in the given status may take: applied when
    // the task is there in that status and its tool is in the catalogue.
    using TaskStep = HubRuntimeState (*)(const HubRuntimeState&, const ToolManifest&,
                                         std::string_view taskId, const Clock&, Random&);
    bool stepTask(std::string_view taskId, bool (*accepts)(const DownloadTask&), TaskStep step);

    Store<AppState>& m_store;
    ToolActionsWiringPorts m_ports;
    std::unique_ptr<HttpClient> m_offline;
    LifetimeGuard m_lifetime;
    std::unique_ptr<ShellTimers> m_ownTimers;
    std::function<void(std::string_view)> m_navigate;
    std::function<void(std::string_view)> m_selectTool;
    bool m_freeing = false;
    bool m_receiptsArrived = false;
    bool m_followedReceipts = false;
    std::optional<Store<AppState>::ObserverId> m_observer;
    Store<AppState>::ObserverId m_downloadObserver = 0;
    std::map<std::string, std::shared_ptr<RunningDownload>, std::less<>> m_runs;
    bool m_pumping = false;
};

inline constexpr std::string_view kWarnKeptVersionsNotRemoved = "Kitelane 保留的旧版本删除失败。";

}  // namespace kl
