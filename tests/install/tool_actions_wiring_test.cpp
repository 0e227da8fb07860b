// The tool actions as the app composition offers them: by kind text and tool id, against the
// app's own state, with the shell's navigation, and with timers that end with the app.

#include <fstream>

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"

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
        HubPorts ports{loop,
                       loop,
                       random,
                       nullptr,
                       &keyValues,
                       nullptr,
                       makeHubConfig({}),
                       [](std::string_view, std::string_view) {}};
        ports.worker = &worker;
        ports.dataFolder = data.path();
        app = std::make_unique<HubApp>(std::move(ports));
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

}  // namespace
}  // namespace kl
