/*
 * Carries out tool actions and runs the download queue against the app state. An action gets its
 * access to the state, the timers and the worker through the callbacks of actionPorts(); when it
 * queues a task, pump() gives it a slot in m_runs as soon as one is free, and the end of a run
 * pumps again. Store observers react to changed limits and catalogues. Folder reads for receipts
 * and kept versions happen on the worker and come back to the loop by post, where the lifetime
 * guard drops them if the wiring is gone.
 */
#include "app/tool_actions_wiring.h"

#include <algorithm>

#include "app/shell_state.h"
#include "platform/http.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"

namespace kl {

namespace {

// The client of a hub built without network access: every request ends as if no answer
// came.
class OfflineHttpClient final : public HttpClient {
public:
    explicit OfflineHttpClient(Loop& loop) : m_loop(loop) {}

    HttpRequestId start(HttpRequest, HttpHandlers handlers) override {
        HttpRequestId id = m_nextId++;
        // Posted, not called here, so the caller has the request id before the failure arrives.
        m_loop.post([done = std::move(handlers.onDone)] {
            done(fail(HttpError{HttpErrorKind::NoResponse, "this hub has no network client", 0}));
        });
        return id;
    }
    void cancel(HttpRequestId) override {}

private:
    Loop& m_loop;
    HttpRequestId m_nextId = 1;
};

// A kept partial download nobody continued for this long is not worth its disk space.
constexpr std::chrono::seconds kKeptDownloadMaxAge = std::chrono::hours(24 * 7);

// The pointer leads into the given runtime state and must not be used after that state is
// replaced.
const DownloadTask* findTask(const HubRuntimeState& runtime, std::string_view taskId) {
    for (const DownloadTask& task : runtime.downloadTasks) {
        if (task.id == taskId) {
            return &task;
        }
    }
    return nullptr;
}

}  // namespace

ToolActionsWiring::ToolActionsWiring(Store<AppState>& store, ToolActionsWiringPorts ports)
    : m_store(store), m_ports(std::move(ports)) {
    // Missing ports are filled in here, so the rest of the class uses http and timers without a
    // null check.
    if (m_ports.http == nullptr) {
        m_offline = std::make_unique<OfflineHttpClient>(m_ports.loop);
        m_ports.http = m_offline.get();
    }
    if (m_ports.timers == nullptr) {
        m_ownTimers = std::make_unique<ShellTimers>(m_ports.loop);
        m_ports.timers = m_ownTimers.get();
    }
    // Nothing is placed before this runs: a crash in an earlier run cannot leave a tool
    // without its files or leave staging folders behind for good.
    removeLeftoverDownloads(m_ports.dataFolder);
    removeStalePartialDownloads(m_ports.dataFolder, kKeptDownloadMaxAge);
    repairInterruptedPlacements(m_ports.dataFolder);
    m_downloadObserver = m_store.observe(
        [this](const AppState& before, const AppState& after) { observed(before, after); });
    if (!m_ports.dataFolder.empty()) {
        // Once both the receipts and the stored state are here, the state follows the folders.
        m_observer = m_store.observe([this](const AppState&, const AppState& after) {
            // The receipts and the stored state can arrive in either order; whichever comes last
            // passes this test.
            if (m_receiptsArrived && after.localStateLoaded && !m_followedReceipts) {
                // Set before the update, because that update reaches this observer again.
                m_followedReceipts = true;
                m_store.update([](const AppState& state) {
                    HubRuntimeState runtime =
                        followInstalledReceipts(state.runtime, *state.receipts);
                    // Returning the state as it was avoids a change when the folders and the
                    // runtime already agree.
                    if (runtime == state.runtime) {
                        return state;
                    }
                    AppState next = state;
                    next.runtime = std::move(runtime);
                    return next;
                });
            }
        });
        auto arrived = m_lifetime.guard([this](InstallReceipts receipts, KeptVersions kept) {
            // Set before the update below, so the observer already sees it when that update is
            // delivered.
            m_receiptsArrived = true;
            m_store.update(
                [receipts = std::move(receipts), kept = std::move(kept)](const AppState& state) {
                    AppState next = state;
                    // Receipts that changed since the read started are newer than what it found.
                    auto merged = std::make_shared<InstallReceipts>(std::move(receipts));
                    // Entries of the state overwrite those read: if the read found version 1.0 of
                    // a tool and the state has 1.1 by now, 1.1 stays. Tools known only from the
                    // read are added.
                    for (const auto& [toolId, receipt] : *state.receipts) {
                        (*merged)[toolId] = receipt;
                    }
                    next.receipts = std::move(merged);
                    // The same for kept versions: a tool whose kept version changed since then
                    // (an update, a rollback) has its newer entry already.
                    auto keptMerged = std::make_shared<KeptVersions>(std::move(kept));
                    for (const auto& [toolId, version] : *state.keptVersions) {
                        (*keptMerged)[toolId] = version;
                    }
                    next.keptVersions = std::move(keptMerged);
                    return next;
                });
        });
        // The job captures the folder by value and the loop, not this object, since it may run
        // after the wiring is gone. Only the posted part touches the state.
        m_ports.worker.run([folder = m_ports.dataFolder, &loop = m_ports.loop, arrived] {
            InstallReceipts receipts = readInstallReceipts(folder);
            KeptVersions kept = readKeptVersions(folder);
            loop.post([arrived, receipts = std::move(receipts), kept = std::move(kept)]() mutable {
                arrived(std::move(receipts), std::move(kept));
            });
        });
    }
}

ToolActionsWiring::~ToolActionsWiring() {
    // Set only when there is a data folder.
    if (m_observer) {
        m_store.unobserve(*m_observer);
    }
    m_store.unobserve(m_downloadObserver);
    m_lifetime.end();
}

void ToolActionsWiring::setNavigation(std::function<void(std::string_view)> navigate,
                                      std::function<void(std::string_view)> selectTool) {
    // Both may stay unset. The ports look at these members at call time, so callbacks set later
    // also serve actions already running.
    m_navigate = std::move(navigate);
    m_selectTool = std::move(selectTool);
}

bool ToolActionsWiring::run(std::string_view kind, std::string_view toolId) {
    std::optional<ToolActionKind> known = enumFromText<ToolActionKind>(kind);
    return known && run(*known, toolId);
}

// True means that the tool was found and the action handed over, not that it succeeded.
bool ToolActionsWiring::run(ToolActionKind kind, std::string_view toolId) {
    const ToolManifest* manifest = findCatalogueTool(m_store.state().catalogue, toolId);
    if (manifest == nullptr) {
        return false;
    }
    // A copy: the catalogue may be replaced while the action runs.
    ToolManifest tool = *manifest;
    runToolAction(kind, tool, actionPorts());
    return true;
}

void ToolActionsWiring::freeKeptVersions() {
    // One clearing at a time: m_freeing stays set until the worker's answer has come back to the
    // loop. Without a data folder there is nothing to clear.
    if (m_ports.dataFolder.empty() || m_freeing) {
        return;
    }
    m_freeing = true;
    auto freed = m_lifetime.guard([this](KeptVersions left, std::vector<std::string> errors) {
        m_freeing = false;
        for (const std::string& error : errors) {
            m_ports.warn(kWarnKeptVersionsNotRemoved, error);
        }
        m_store.update([left = std::move(left)](const AppState& state) {
            AppState next = state;
            next.keptVersions = std::make_shared<const KeptVersions>(std::move(left));
            return next;
        });
    });
    // On the worker, after any placement or rollback queued before it.
    m_ports.worker.run([folder = m_ports.dataFolder, &loop = m_ports.loop, freed] {
        std::vector<std::string> errors;
        for (const KeptFolder& kept : keptFolders(folder)) {
            if (Status<std::string> removed = removeKeptVersion(folder, kept.toolId); !removed) {
                errors.push_back(removed.error());
            }
        }
        // Read again after the removals, so a version that could not be removed stays listed in
        // the state.
        KeptVersions left = readKeptVersions(folder);
        loop.post([freed, left = std::move(left), errors = std::move(errors)]() mutable {
            freed(std::move(left), std::move(errors));
        });
    });
}

// Applies a step to one task if it exists, `accepts` agrees with its current status and the
// catalogue still holds its tool; otherwise nothing changes and the result is false.
bool ToolActionsWiring::stepTask(std::string_view taskId, bool (*accepts)(const DownloadTask&),
                                 TaskStep step) {
    const DownloadTask* task = findTask(m_store.state().runtime, taskId);
    if (task == nullptr || !accepts(*task)) {
        return false;
    }
    const ToolManifest* manifest = findCatalogueTool(m_store.state().catalogue, task->toolId);
    if (manifest == nullptr) {
        return false;
    }
    // The manifest and the id are copied into the update, because the pointers above lead into the
    // state that it replaces.
    m_store.update(
        updateMember(&AppState::runtime,
                     [manifest = *manifest, id = std::string(taskId), step, &clock = m_ports.clock,
                      &random = m_ports.random](const HubRuntimeState& state) {
                         return step(state, manifest, id, clock, random);
                     }));
    return true;
}

bool ToolActionsWiring::pause(std::string_view taskId) {
    // A task with a slot is paused through its download, never through stepTask(). While the slot
    // is still null the download is being started, and the pause is refused.
    if (auto running = m_runs.find(taskId); running != m_runs.end()) {
        return running->second != nullptr && running->second->pause();
    }
    // A queued task that has not started yet.
    return stepTask(
        taskId, [](const DownloadTask& task) { return task.status == TaskStatusKind::Queued; },
        &pauseDownloadTask);
}

bool ToolActionsWiring::resume(std::string_view taskId) {
    if (!stepTask(
            taskId, [](const DownloadTask& task) { return isPausedTaskStatus(task.status); },
            &resumeDownloadTask)) {
        return false;
    }
    // Resuming does not start the download itself: the task has to be Queued again and wait for a
    // free slot like the others.
    pump();
    return true;
}

void ToolActionsWiring::observed(const AppState& before, const AppState& after) {
    if (before.settings.downloadSpeedLimitBytesPerSecond !=
        after.settings.downloadSpeedLimitBytesPerSecond) {
        // Can run inside the delivery, as it only passes new limits to the running downloads.
        applySpeedLimit();
    }
    if (before.settings.maxParallelDownloads != after.settings.maxParallelDownloads) {
        // Not from inside the delivery: starting a run updates the state again.
        m_ports.loop.post(m_lifetime.guard([this] { pump(); }));
    }
    if (before.catalogue != after.catalogue) {
        pruneKeptDownloads();
    }
}

void ToolActionsWiring::pump() {
    // Starting a run can lead back here through the queued port; the outer call is already serving
    // the queue.
    if (m_pumping) {
        return;
    }
    m_pumping = true;
    const int limit =
        std::clamp(m_store.state().settings.maxParallelDownloads, 1, kMaxParallelDownloads);
    // A copy: starting a run changes the state.
    std::vector<DownloadTask> tasks = m_store.state().runtime.downloadTasks;
    // The list runs newest first; the queue is served oldest first.
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
        // Slots count from the moment they are reserved. With a limit of 2 and the queued list C,
        // B, A, newest first, A and B start and C waits for one of them to end.
        if (static_cast<int>(m_runs.size()) >= limit) {
            break;
        }
        // The list is a copy, so a task may still read Queued here although it already has a slot.
        if (task->status != TaskStatusKind::Queued || m_runs.contains(task->id)) {
            continue;
        }
        const ToolManifest* manifest = findCatalogueTool(m_store.state().catalogue, task->toolId);
        // A task whose tool has left the catalogue stays queued and takes no slot, so it does not
        // block those behind it.
        if (manifest == nullptr) {
            continue;
        }
        startRun(*task, ToolManifest(*manifest));
    }
    m_pumping = false;
    // The number of runs may have changed, so the cap is divided anew for all of them, also when
    // nothing was started and one has just ended.
    applySpeedLimit();
}

void ToolActionsWiring::startRun(const DownloadTask& task, const ToolManifest& manifest) {
    ToolActionPorts ports = actionPorts();
    DownloadRun run = downloadRunFor(ports, task.kind, manifest, task.id);
    const std::string id = task.id;
    // The slot is freed at once, but the next run starts from a later turn of the loop, outside
    // the ending of this one.
    run.ended = m_lifetime.guard([this, id](RunOutcome) {
        m_runs.erase(id);
        m_ports.loop.post(m_lifetime.guard([this] { pump(); }));
    });
    const std::uint64_t cap = m_store.state().settings.downloadSpeedLimitBytesPerSecond;
    // The new run is counted in: with a cap of 900 and two runs, the third starts at 300, and
    // pump() then lowers the others to 300 too. At least 1, because 0 means no limit.
    run.maxReceiveBytesPerSecond =
        cap > 0 ? std::max<std::uint64_t>(cap / (m_runs.size() + 1), 1) : 0;
    // Holds the slot from now on; the run ends no sooner than a later turn of the loop.
    m_runs[id] = nullptr;
    std::shared_ptr<RunningDownload> running = runDownloadTask(ports.install, std::move(run));
    // Looked up again after the call; if the slot is gone by then, the download is not put back.
    if (auto slot = m_runs.find(id); slot != m_runs.end()) {
        slot->second = std::move(running);
    }
}

void ToolActionsWiring::applySpeedLimit() {
    const std::uint64_t cap = m_store.state().settings.downloadSpeedLimitBytesPerSecond;
    const std::uint64_t count = m_runs.size();
    if (count == 0) {
        return;
    }
    const std::uint64_t share = cap > 0 ? std::max<std::uint64_t>(cap / count, 1) : 0;
    for (const auto& [id, running] : m_runs) {
        // A null slot belongs to a run still being started, which received its share from
        // startRun().
        if (running) {
            running->setReceiveLimit(share);
        }
    }
}

// Removes a kept partial download when the catalogue offers another version: with 1.2 on disk and
// 1.3 in the catalogue it goes. A file stays if its tool is missing from the catalogue.
void ToolActionsWiring::pruneKeptDownloads() {
    const Catalogue& catalogue = m_store.state().catalogue;
    for (const std::string& toolId : partialDownloadTools(m_ports.dataFolder)) {
        const ToolManifest* manifest = findCatalogueTool(catalogue, toolId);
        if (manifest == nullptr) {
            continue;
        }
        // A download of the tool running now writes that file.
        bool running = false;
        for (const auto& [id, run] : m_runs) {
            // m_runs is keyed by task id, so the tool has to be found through the task.
            const DownloadTask* task = findTask(m_store.state().runtime, id);
            running = running || (task != nullptr && task->toolId == toolId);
        }
        std::optional<PartialDownload> kept = readPartialDownload(m_ports.dataFolder, toolId);
        if (!running && kept && kept->info.version != manifest->version) {
            removePartialDownload(m_ports.dataFolder, toolId);
        }
    }
}

void ToolActionsWiring::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    // The guard is needed besides the timers' own, since timers handed in through the ports can
    // outlive this wiring.
    m_ports.timers->schedule(delay, m_lifetime.guard(std::move(task)));
}

ToolActionPorts ToolActionsWiring::actionPorts() {
    // The callbacks below capture this object by plain pointer, so each of them must ask live()
    // before touching a member.
    auto live = [life = m_lifetime.token()] { return life.alive(); };
    InstallPorts install{m_ports.loop,   *m_ports.http,      m_ports.worker,       m_ports.clock,
                         m_ports.random, m_ports.dataFolder, m_ports.archiveLimits};
    install.stopped = [live] { return !live(); };

    ToolActionPorts ports{std::move(install)};
    ports.host = m_ports.host;
    ports.warn = m_ports.warn;
    // Once the wiring is gone a late reply reads a neutral state instead of the app's.
    ports.runtime = [this, live]() -> const HubRuntimeState& {
        // Static, because a reference is returned and must stay valid after the call.
        static const HubRuntimeState kNone;
        return live() ? m_store.state().runtime : kNone;
    };
    ports.settings = [this, live]() -> const HubSettings& {
        static const HubSettings kNone;
        return live() ? m_store.state().settings : kNone;
    };
    ports.updateRuntime = [this, live](RuntimeUpdater updater) {
        if (live()) {
            m_store.update(updateMember(&AppState::runtime, std::move(updater)));
        }
    };
    ports.navigate = [this, live](std::string_view route) {
        if (live() && m_navigate) {
            m_navigate(route);
        }
    };
    ports.selectTool = [this, live](std::string_view toolId) {
        if (live() && m_selectTool) {
            m_selectTool(toolId);
        }
    };
    ports.schedule = [this, live](std::chrono::milliseconds delay, std::function<void()> task) {
        if (live()) {
            schedule(delay, std::move(task));
        }
    };
    ports.queued = [this, live](const std::string&) {
        if (live()) {
            pump();
            // A task queued while the state delivers another change arrives before the next
            // turn of the loop.
            m_ports.loop.post(m_lifetime.guard([this] { pump(); }));
        }
    };
    // Needs only its copy of the folder, so it works without a live() check.
    ports.readReceipt = [folder = m_ports.dataFolder](std::string_view toolId) {
        return readInstallReceipt(folder, toolId);
    };
    ports.receiptChanged = [this, live](const std::string& toolId,
                                        const std::optional<InstallReceipt>& receipt) {
        if (!live()) {
            return;
        }
        m_store.update([toolId, receipt](const AppState& state) {
            AppState next = state;
            next.receipts = withReceipt(state.receipts, toolId, receipt);
            return next;
        });
    };
    ports.keptVersionChanged = [this, live](const std::string& toolId,
                                            const std::optional<KeptVersion>& kept) {
        if (!live()) {
            return;
        }
        m_store.update([toolId, kept](const AppState& state) {
            KeptVersionsRef next = withKeptVersion(state.keptVersions, toolId, kept);
            // The same reference back means nothing changed, so the state is returned as it is.
            if (next == state.keptVersions) {
                return state;
            }
            AppState changed = state;
            changed.keptVersions = std::move(next);
            return changed;
        });
    };
    return ports;
}

}  // namespace kl
