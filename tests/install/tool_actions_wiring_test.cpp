// The tool actions as the app composition offers them: by kind text and tool id, against the
// app's own state, with the shell's navigation, and with timers that end with the app.

#include <fstream>

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "app/shell_state.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"
#include "tests/support/fake_http_client.h"
#include "tests/support/manual_hub_ports.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

struct AppRig {
    ManualLoop loop;
    SeededRandom random{17};
    testing::FlakyKeyValueStore keyValues;
    testing::TempFolder data;
    InlineWorker worker;
    std::unique_ptr<HubApp> app;

    // `folders` runs on the data folder before the app starts.
    explicit AppRig(const std::function<void(const std::filesystem::path&)>& folders = nullptr) {
        if (folders) {
            folders(data.path());
        }
        app = std::make_unique<HubApp>(
            testing::manualHubPorts(loop, random, keyValues, worker, data.path()));
        auto catalogue = std::make_shared<std::vector<ToolManifest>>();
        catalogue->push_back(manifestFromJson(testing::validManifestJson()).value());
        app->store().update([catalogue](const AppState& state) {
            AppState next = state;
            next.catalogue = catalogue;
            LifecyclePatch installed;
            installed.status = ToolStatus(ToolStatusKind::Installed);
            installed.installedVersion = std::string("1.2.0");
            next.runtime.lifecycleStates = upsertLifecycleState({}, catalogue->front(), installed);
            return next;
        });
    }
    ToolStatus status() const { return app->state().runtime.lifecycleStates.front().status; }
};

// The hub ended after a rollback put 1.1.0 in place but before the state recording it was
// saved: the next start makes the state follow the folders.
TEST(ToolActionsWiring, AtStartTheInstalledVersionFollowsTheReceiptInPlace) {
    AppRig rig([](const std::filesystem::path& data) {
        std::filesystem::path current = data / "installed-tools" / "batch_rename" / "current";
        std::filesystem::create_directories(current);
        InstallReceipt receipt;
        receipt.toolId = "batch_rename";
        receipt.version = "1.1.0";
        receipt.packageSha256 = std::string(64, '1');
        receipt.signerKeySha256 = std::string(64, 'f');
        receipt.entryCommand = "batch_rename.exe";
        receipt.verifiedAt = "2026-06-01T00:00:00.000Z";
        std::ofstream(current / ".kitelane-receipt.json") << toJsonText(toJson(receipt));
    });
    rig.app->start();
    rig.loop.runPending();
    ASSERT_TRUE(rig.app->state().localStateLoaded);
    const ToolLifecycleState& lifecycle = rig.app->state().runtime.lifecycleStates.front();
    EXPECT_EQ(lifecycle.installedVersion, "1.1.0");
    EXPECT_EQ(lifecycle.status, ToolStatusKind::UpdateAvailable);
    EXPECT_EQ(rig.app->state().receipts->at("batch_rename").version, "1.1.0");
}

TEST(ToolActionsWiring, RunsByKindTextForCatalogueToolsOnly) {
    AppRig rig;
    std::vector<std::string> routes;
    std::vector<std::string> selected;
    rig.app->toolActions().setNavigation(
        [&](std::string_view route) { routes.emplace_back(route); },
        [&](std::string_view id) { selected.emplace_back(id); });

    EXPECT_FALSE(rig.app->toolActions().run("open", "not-in-catalogue"));
    EXPECT_FALSE(rig.app->toolActions().run("explode", "batch_rename"));
    EXPECT_TRUE(selected.empty());

    EXPECT_TRUE(rig.app->toolActions().run("open", "batch_rename"));
    EXPECT_EQ(rig.status(), ToolStatusKind::Launching);
    rig.loop.advance(850ms);
    EXPECT_EQ(rig.status(), ToolStatusKind::Running);

    EXPECT_TRUE(rig.app->toolActions().run("viewActivity", "batch_rename"));
    EXPECT_EQ(routes, std::vector<std::string>{"downloads"});
    EXPECT_EQ(selected, (std::vector<std::string>{"batch_rename", "batch_rename"}));
}

TEST(ToolActionsWiring, PendingTimersEndWithTheApp) {
    AppRig rig;
    ASSERT_TRUE(rig.app->toolActions().run(ToolActionKind::Uninstall, "batch_rename"));
    EXPECT_EQ(rig.status(), ToolStatusKind::Uninstalling);
    EXPECT_EQ(rig.loop.pendingTimers(), 1u);
    rig.app.reset();
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    rig.loop.advance(1s);  // nothing left to fire
}

TEST(ToolActionsWiring, WithoutANetworkClientAnInstallFailsAsUnanswered) {
    AppRig rig;
    rig.app->store().update([](const AppState& state) {
        AppState next = state;
        next.runtime = {};
        return next;
    });
    ASSERT_TRUE(rig.app->toolActions().run("install", "batch_rename"));
    rig.loop.runPending();
    const DownloadTask& task = rig.app->state().runtime.downloadTasks.front();
    EXPECT_EQ(task.status, TaskStatusKind::Failed);
    EXPECT_EQ(task.retryCount, 2);
    EXPECT_EQ(rig.app->state().runtime.auditLogs.front().metadata->at("error"),
              "this hub has no network client");
}

TEST(ToolActionsWiring, AnInstallStartedWhileTheStoreDeliversAChangeStillRuns) {
    AppRig rig;
    rig.app->store().update([](const AppState& state) {
        AppState next = state;
        next.runtime = {};
        return next;
    });
    // An observer that starts the action while the store is delivering a change: the
    // action's own update waits in the store's queue behind that change.
    bool asked = false;
    rig.app->store().observe([&](const AppState&, const AppState& after) {
        if (!asked && after.searchText == "go") {
            asked = true;
            EXPECT_TRUE(rig.app->toolActions().run("install", "batch_rename"));
        }
    });
    rig.app->store().update([](const AppState& state) {
        AppState next = state;
        next.searchText = "go";
        return next;
    });
    rig.loop.runPending();
    ASSERT_EQ(rig.app->state().runtime.downloadTasks.size(), 1u);
    const DownloadTask& task = rig.app->state().runtime.downloadTasks.front();
    // The run took its course (without a network it fails after its retries) instead of
    // leaving the task queued and the tool downloading for good.
    EXPECT_EQ(task.status, TaskStatusKind::Failed);
    EXPECT_EQ(task.retryCount, 2);
    EXPECT_EQ(rig.status(), ToolStatusKind::Failed);
}

// An app with a network client that answers only when told, and three catalogue tools.
struct QueueRig {
    ManualLoop loop;
    SeededRandom random{23};
    testing::FlakyKeyValueStore keyValues;
    testing::TempFolder data;
    InlineWorker worker;
    test::FakeHttpClient http{loop};
    std::unique_ptr<HubApp> app;
    const std::vector<std::string> tools{"tool_a", "tool_b", "tool_c"};

    explicit QueueRig(std::function<void(const std::filesystem::path&)> before = nullptr) {
        if (before) {
            before(data.path());
        }
        HubPorts ports = testing::manualHubPorts(loop, random, keyValues, worker, data.path());
        ports.http = &http;
        app = std::make_unique<HubApp>(std::move(ports));
        setCatalogue("1.2.0");
    }

    void setCatalogue(const std::string& version) {
        auto catalogue = std::make_shared<std::vector<ToolManifest>>();
        for (const std::string& id : tools) {
            Json manifest = testing::validManifestJson(id, version);
            manifest["packages"][0]["downloadUrl"] = "https://example.test/" + id + ".zip";
            catalogue->push_back(manifestFromJson(manifest).value());
        }
        app->store().update([catalogue](const AppState& state) {
            AppState next = state;
            next.catalogue = catalogue;
            return next;
        });
    }

    void install(const std::string& toolId) {
        ASSERT_TRUE(app->toolActions().run("install", toolId));
        loop.runPending();
    }

    const DownloadTask& task(std::string_view toolId) const {
        for (const DownloadTask& task : app->state().runtime.downloadTasks) {
            if (task.toolId == toolId) {
                return task;
            }
        }
        throw std::runtime_error("no task");
    }

    // The tool each request was for, in start order (each package address names its tool).
    std::vector<std::string> requestedTools() const {
        std::vector<std::string> requested;
        for (const auto& started : http.started()) {
            for (const std::string& id : tools) {
                if (started.request.url.find(id) != std::string::npos) {
                    requested.push_back(id);
                }
            }
        }
        return requested;
    }

    template <typename Change>
    void settings(Change change) {
        app->store().update([change](const AppState& state) { return change(state); });
        loop.runPending();
    }
};

TEST(DownloadQueue, RunsAsManyAsTheLimitAllowsInTheOrderQueued) {
    QueueRig rig;
    for (const std::string& id : rig.tools) {
        rig.install(id);
    }
    EXPECT_EQ(rig.requestedTools(), (std::vector<std::string>{"tool_a", "tool_b"}));
    EXPECT_EQ(rig.task("tool_c").status, TaskStatusKind::Queued);

    // A paused download frees its slot for the next in the queue and stops its transfer.
    ASSERT_TRUE(rig.app->toolActions().pause(rig.task("tool_a").id));
    rig.loop.runPending();
    EXPECT_EQ(rig.task("tool_a").status, TaskStatusKind::Paused);
    EXPECT_TRUE(rig.http.started()[0].cancelled);
    EXPECT_EQ(rig.requestedTools(), (std::vector<std::string>{"tool_a", "tool_b", "tool_c"}));

    // Resumed, it waits for a slot; a higher limit gives it one at once.
    ASSERT_TRUE(rig.app->toolActions().resume(rig.task("tool_a").id));
    rig.loop.runPending();
    EXPECT_EQ(rig.task("tool_a").status, TaskStatusKind::Queued);
    EXPECT_EQ(rig.http.started().size(), 3u);
    rig.settings([](const AppState& state) { return withMaxParallelDownloads(state, 3); });
    EXPECT_EQ(rig.requestedTools(),
              (std::vector<std::string>{"tool_a", "tool_b", "tool_c", "tool_a"}));
    EXPECT_EQ(rig.task("tool_a").status, TaskStatusKind::Downloading);

    // Pausing a queued task that never started, and a second pause or resume, are refused
    // or harmless; an unknown task is refused.
    EXPECT_FALSE(rig.app->toolActions().resume(rig.task("tool_b").id));
    EXPECT_FALSE(rig.app->toolActions().pause("no-such-task"));
}

TEST(DownloadQueue, AQueuedTaskCanBePausedBeforeItStarts) {
    QueueRig rig;
    rig.settings([](const AppState& state) { return withMaxParallelDownloads(state, 1); });
    rig.install("tool_a");
    rig.install("tool_b");
    ASSERT_EQ(rig.task("tool_b").status, TaskStatusKind::Queued);
    ASSERT_TRUE(rig.app->toolActions().pause(rig.task("tool_b").id));
    EXPECT_EQ(rig.task("tool_b").status, TaskStatusKind::Paused);
    // Its tool keeps the paused task: a second install only shows the downloads.
    rig.install("tool_b");
    EXPECT_EQ(rig.app->state().runtime.downloadTasks.size(), 2u);
    // The slot frees when tool_a's download fails for good; the paused task does not start.
    for (int attempt = 0; attempt < 3; ++attempt) {
        rig.http.answer(rig.http.started().size() - 1,
                        fail(HttpError{HttpErrorKind::NoResponse, "refused", 0}));
        rig.loop.runPending();
    }
    EXPECT_EQ(rig.task("tool_a").status, TaskStatusKind::Failed);
    EXPECT_EQ(rig.requestedTools(), (std::vector<std::string>{"tool_a", "tool_a", "tool_a"}));
    EXPECT_EQ(rig.task("tool_b").status, TaskStatusKind::Paused);
}

TEST(DownloadQueue, TheCapIsSharedByTheRunningDownloadsAndAppliesAtOnce) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    QueueRig rig;
    rig.settings([](const AppState& state) { return withDownloadSpeedLimit(state, kMiB); });
    rig.install("tool_a");
    ASSERT_EQ(rig.http.started().size(), 1u);
    EXPECT_EQ(rig.http.started()[0].request.maxReceiveBytesPerSecond, kMiB);

    rig.install("tool_b");
    ASSERT_EQ(rig.http.started().size(), 2u);
    const HttpRequestId a = rig.http.started()[0].id;
    const HttpRequestId b = rig.http.started()[1].id;
    EXPECT_EQ(rig.http.started()[1].request.maxReceiveBytesPerSecond, kMiB / 2);
    auto limitOf = [&rig](HttpRequestId id) {
        std::optional<std::uint64_t> last;
        for (const auto& [request, limit] : rig.http.limits()) {
            if (request == id) {
                last = limit;
            }
        }
        return last;
    };
    EXPECT_EQ(limitOf(a), kMiB / 2);

    rig.settings([](const AppState& state) { return withDownloadSpeedLimit(state, 0); });
    EXPECT_EQ(limitOf(a), 0u);
    EXPECT_EQ(limitOf(b), 0u);

    // One download left: it gets the whole cap.
    ASSERT_TRUE(rig.app->toolActions().pause(rig.task("tool_b").id));
    rig.loop.runPending();
    rig.settings([](const AppState& state) { return withDownloadSpeedLimit(state, 4 * kMiB); });
    EXPECT_EQ(limitOf(a), 4 * kMiB);
    EXPECT_EQ(limitOf(b), 0u) << "a paused download's transfer is gone";
}

TEST(DownloadQueue, KeptDownloadsGoWhenAWeekOldOrOfAnotherVersion) {
    auto keep = [](const std::filesystem::path& data, const std::string& toolId,
                   const std::string& version, std::chrono::hours age) {
        auto file = DownloadFile::openKept(data, toolId, 0);
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->write("partial bytes"));
        ASSERT_TRUE(
            writePartialDownloadInfo(data, toolId, {"https://x/p", version, "ab", "\"e\"", ""}));
        std::filesystem::path part = data / "downloads" / "partial" / (toolId + ".part");
        std::filesystem::last_write_time(part, std::filesystem::file_time_type::clock::now() - age);
    };
    QueueRig rig([&](const std::filesystem::path& data) {
        keep(data, "tool_a", "1.2.0", std::chrono::hours(24 * 8));
        keep(data, "tool_b", "1.2.0", std::chrono::hours(24 * 6));
        keep(data, "tool_c", "1.1.0", std::chrono::hours(1));
    });
    // tool_a's was more than a week old; tool_c's is of another version than the catalogue's.
    EXPECT_EQ(partialDownloadTools(rig.data.path()), std::vector<std::string>{"tool_b"});
    // A catalogue that moves tool_b on takes its kept bytes too.
    rig.setCatalogue("1.3.0");
    EXPECT_TRUE(partialDownloadTools(rig.data.path()).empty());
}

}  // namespace
}  // namespace kl
