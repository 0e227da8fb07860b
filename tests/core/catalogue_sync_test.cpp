// Catalogue sync: the pure state functions and the fetch over a fake HTTP client.

#include "core/catalogue_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "core/activity_log.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/core/test_manifests.h"
#include "tests/support/fake_http_client.h"

namespace kl {
namespace {

using ::testing::ElementsAre;

// The display names built here come back in the update messages the tests expect, such as "Tool a
// found update 1.1.0", and the channel is what catalogueFromBody filters by.
ToolManifest manifest(const std::string& id, const std::string& version,
                      const std::string& channel = "stable") {
    Json entry = testing::validManifestJson(id, version);
    entry["updatePolicy"]["channel"] = channel;
    entry["displayName"] = {{"zh-CN", "工具" + id}, {"en-US", "Tool " + id}};
    std::optional<ToolManifest> parsed = manifestFromJson(entry);
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
}

// The status goes through text, so a test can also store one the code does not know, such as
// "paused". Reconciling and detection treat a tool without an installed version as not installed.
ToolLifecycleState toolState(const std::string& id, std::string_view status,
                             std::optional<std::string> installed = std::nullopt,
                             std::string latest = "1.0.0") {
    ToolLifecycleState state;
    state.toolId = id;
    state.status = ToolStatus::fromText(status);
    state.latestVersion = std::move(latest);
    state.installedVersion = std::move(installed);
    return state;
}

// Remote is the default mode because reconcileRuntime drops tasks of another mode; tests pass
// "local" or an empty mode to show that.
DownloadTask task(const std::string& id, const std::string& toolId, std::string_view status,
                  std::string sourceMode = "remote") {
    DownloadTask t;
    t.id = id;
    t.toolId = toolId;
    t.status = TaskStatus::fromText(status);
    t.sourceMode = std::move(sourceMode);
    return t;
}

AuditLogEntry logEntry(const std::string& id, const std::string& timestamp) {
    AuditLogEntry entry;
    entry.id = id;
    entry.category = LogCategoryKind::Install;
    entry.message = LocalizedText::of("旧", "old");
    entry.status = LogStatusKind::Succeeded;
    entry.timestamp = timestamp;
    return entry;
}

std::vector<std::string> englishMessages(const std::vector<AuditLogEntry>& entries) {
    std::vector<std::string> texts;
    for (const AuditLogEntry& entry : entries) {
        texts.push_back(localize(entry.message, kLocaleEnUS));
    }
    return texts;
}

class CatalogueSyncTest : public ::testing::Test {
protected:
    ManualLoop loop;  // also the clock: 2026-06-08T11:37:04.000Z
    SeededRandom random{7};
    std::string now = isoTimestamp(ManualLoop::kDefaultStartMs);
};

// ---- reconcileRuntime ----

TEST_F(CatalogueSyncTest, ReconcileResetsStatusesThatCannotOutliveARestart) {
    struct Case {
        const char* name;
        std::string_view stored;
        std::optional<std::string> installed;
        std::vector<DownloadTask> tasks;
        std::string_view expected;
    };
    // Statuses of work in progress fall back to what the installed version supports: installed
    // with one, available without. "downloading" survives only with an unfinished remote task of
    // the same tool, so task t1 of tool b, or a local one, does not hold it. Resting statuses pass
    // through, and so does the unknown "paused", which keeps a value this code cannot judge.
    const Case cases[] = {
        {"running installed", "running", "1.0.0", {}, "installed"},
        {"running without version", "running", std::nullopt, {}, "available"},
        {"launching installed", "launching", "1.0.0", {}, "installed"},
        {"uninstalling installed", "uninstalling", "1.0.0", {}, "installed"},
        {"uninstalling without version", "uninstalling", std::nullopt, {}, "available"},
        {"downloading with an active task",
         "downloading",
         std::nullopt,
         {task("t1", "a", "verifyingSha256")},
         "downloading"},
        {"downloading, task finished",
         "downloading",
         std::nullopt,
         {task("t1", "a", "failed")},
         "available"},
        {"downloading an update, task finished",
         "downloading",
         "1.0.0",
         {task("t1", "a", "completed")},
         "installed"},
        {"downloading, active task is not remote",
         "downloading",
         std::nullopt,
         {task("t1", "a", "queued", "local")},
         "available"},
        {"downloading, active task of another tool",
         "downloading",
         std::nullopt,
         {task("t1", "b", "downloading")},
         "available"},
        {"available", "available", std::nullopt, {}, "available"},
        {"notInstalled", "notInstalled", std::nullopt, {}, "notInstalled"},
        {"installed", "installed", "1.0.0", {}, "installed"},
        {"updateAvailable", "updateAvailable", "1.0.0", {}, "updateAvailable"},
        {"failed", "failed", std::nullopt, {}, "failed"},
        {"unknown status", "paused", std::nullopt, {}, "paused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubRuntimeState state;
        state.lifecycleStates = {toolState("a", c.stored, c.installed)};
        state.downloadTasks = c.tasks;
        HubRuntimeState next = reconcileRuntime(state, {manifest("a", "1.0.0")});
        ASSERT_EQ(next.lifecycleStates.size(), 1u);
        EXPECT_EQ(next.lifecycleStates[0].status.text(), c.expected);
        // A reset touches the status only; the installed version must survive it, since the
        // fallback status is chosen by it.
        EXPECT_EQ(next.lifecycleStates[0].installedVersion, c.installed);
    }
}

TEST_F(CatalogueSyncTest, ReconcileRebuildsOneStatePerManifestInCatalogueOrder) {
    HubRuntimeState state;
    // The stored order differs from the catalogue's on purpose, and "c" has an empty
    // latestVersion, so that order, stale versions and the fallback are each visible in the
    // result.
    state.lifecycleStates = {
        toolState("gone", "installed", "3.0.0"),
        toolState("b", "installed", "1.0.0"),
        toolState("a", "available", std::nullopt, "1.0.0"),
        toolState("c", "available", std::nullopt, ""),
    };
    HubRuntimeState next =
        reconcileRuntime(state, {manifest("a", "1.1.0"), manifest("b", "1.0.0"),
                                 manifest("c", "2.0.0"), manifest("new", "0.1.0")});
    std::vector<std::string> ids;
    for (const ToolLifecycleState& s : next.lifecycleStates) {
        ids.push_back(s.toolId);
    }
    // An installed tool the catalogue left out keeps its record after the catalogue's.
    EXPECT_THAT(ids, ElementsAre("a", "b", "c", "new", "gone"));
    // A stored latestVersion stays even though the catalogue moved on; an empty one and a
    // tool without a state take the catalogue's.
    EXPECT_EQ(next.lifecycleStates[0].latestVersion, "1.0.0");
    EXPECT_EQ(next.lifecycleStates[2].latestVersion, "2.0.0");
    EXPECT_EQ(next.lifecycleStates[3], defaultLifecycleState(manifest("new", "0.1.0")));

    std::vector<std::string> kept;
    // The loop reads a member of the returned temporary, which stays alive until the loop ends.
    // With no manifests at all, records follow their stored order, so "gone" precedes "b"; a and c
    // have no installed version and vanish.
    for (const ToolLifecycleState& s : reconcileRuntime(state, {}).lifecycleStates) {
        kept.push_back(s.toolId);
    }
    EXPECT_THAT(kept, ElementsAre("gone", "b")) << "only installed tools outlive the catalogue";
}

TEST_F(CatalogueSyncTest, ReconcileKeepsRemoteTasksAndDropsEmptyErrorMessages) {
    HubRuntimeState state;
    DownloadTask withMessage = task("t1", "a", "failed");
    withMessage.errorMessage = LocalizedText::of("下载失败", "Download failed");
    DownloadTask emptyMessage = task("t2", "a", "queued");
    // The optional holds a message whose texts are empty, which is not the same as no message;
    // reconciling turns it into an empty optional.
    emptyMessage.errorMessage = LocalizedText{};
    // t3 is local and t4 has an empty mode, so both are dropped; t1 and t2 are remote and keep
    // their order. t4 also shows that an active status does not save a task that is not remote.
    state.downloadTasks = {withMessage, task("t3", "a", "completed", "local"), emptyMessage,
                           task("t4", "b", "downloading", "")};

    HubRuntimeState next = reconcileRuntime(state, {manifest("a", "1.0.0")});
    ASSERT_EQ(next.downloadTasks.size(), 2u);
    EXPECT_EQ(next.downloadTasks[0], withMessage);
    EXPECT_EQ(next.downloadTasks[1].id, "t2");
    EXPECT_FALSE(next.downloadTasks[1].errorMessage.has_value());
    EXPECT_EQ(next.downloadTasks[1].status.text(), "queued") << "task statuses are kept";
}

TEST_F(CatalogueSyncTest, ReconcileSortsAndCutsTheLogAndCutsLaunchSessions) {
    HubRuntimeState state;
    for (int i = 0; i < 85; ++i) {
        // Oldest first, the reverse of the stored order.
        state.auditLogs.push_back(logEntry("log-" + std::to_string(i), isoTimestamp(1000LL * i)));
    }
    for (int i = 0; i < 25; ++i) {
        LaunchSession session;
        session.id = "launch-" + std::to_string(i);
        session.toolId = "a";
        state.launchSessions.push_back(session);
    }
    HubRuntimeState next = reconcileRuntime(state, {});
    // 85 entries one second apart lose the five oldest, log-0 to log-4. The cut has to follow the
    // sort: the list came oldest first, so cutting it first would lose log-80 to log-84.
    ASSERT_EQ(next.auditLogs.size(), 80u);
    EXPECT_EQ(next.auditLogs.front().id, "log-84");
    EXPECT_EQ(next.auditLogs.back().id, "log-5");
    // Sessions are not sorted: the first 20 of the 25 stay as they stand, launch-0 to launch-19,
    // so the cut relies on the list being stored in the wanted order.
    ASSERT_EQ(next.launchSessions.size(), 20u);
    EXPECT_EQ(next.launchSessions.front().id, "launch-0");
    EXPECT_EQ(next.launchSessions.back().id, "launch-19");
}

// ---- detectUpdates ----

TEST_F(CatalogueSyncTest, DetectUpdatesComparesVersionsAsPlainText) {
    struct Case {
        const char* name;
        std::string_view status;
        std::optional<std::string> installed;
        const char* catalogue;
        std::string_view expectedStatus;
        const char* expectedLatest;
        bool noted;
    };
    // Any difference in text between the installed and the catalogue version counts as an update,
    // so an older 1.9.0 is offered over 2.0.0 and "1.0" differs from "1.0.0". A tool in the middle
    // of a download, launch or uninstall is skipped entirely: its latestVersion stays 1.0.0
    // although the catalogue has 1.1.0, and a later detection has to pick the update up. Without
    // an installed version there is nothing to compare.
    const Case cases[] = {
        {"same version", "installed", "1.0.0", "1.0.0", "installed", "1.0.0", false},
        {"newer in catalogue", "installed", "1.0.0", "1.1.0", "updateAvailable", "1.1.0", true},
        {"older in catalogue", "installed", "2.0.0", "1.9.0", "updateAvailable", "1.9.0", true},
        {"different spelling", "installed", "1.0", "1.0.0", "updateAvailable", "1.0.0", true},
        {"still open", "updateAvailable", "1.0.0", "1.1.0", "updateAvailable", "1.1.0", true},
        {"after a failed update", "failed", "1.0.0", "1.1.0", "updateAvailable", "1.1.0", true},
        {"downloading", "downloading", "1.0.0", "1.1.0", "downloading", "1.0.0", false},
        {"launching", "launching", "1.0.0", "1.1.0", "launching", "1.0.0", false},
        {"uninstalling", "uninstalling", "1.0.0", "1.1.0", "uninstalling", "1.0.0", false},
        {"not installed", "available", std::nullopt, "1.1.0", "available", "1.0.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubRuntimeState state;
        state.lifecycleStates = {toolState("a", c.status, c.installed, "1.0.0")};
        HubRuntimeState next = detectUpdates(state, {manifest("a", c.catalogue)}, loop, random);
        ASSERT_EQ(next.lifecycleStates.size(), 1u);
        EXPECT_EQ(next.lifecycleStates[0].status.text(), c.expectedStatus);
        EXPECT_EQ(next.lifecycleStates[0].latestVersion, c.expectedLatest);
        // With one tool, one entry is expected either way: its update, or the notice that there is
        // none.
        ASSERT_EQ(next.auditLogs.size(), 1u);
        const AuditLogEntry& entry = next.auditLogs[0];
        if (c.noted) {
            EXPECT_EQ(entry.message,
                      LocalizedText::of(std::string("工具a 发现 ") + c.catalogue + " 更新",
                                        std::string("Tool a found update ") + c.catalogue));
            EXPECT_EQ(entry.category.text(), "update");
            EXPECT_EQ(entry.status.text(), "started");
            EXPECT_EQ(entry.toolId, "a");
            EXPECT_FALSE(entry.taskId.has_value());
        } else {
            EXPECT_EQ(entry.message,
                      LocalizedText::of("工具列表已同步，暂无可用更新",
                                        "Tool list synced with no available updates"));
            EXPECT_EQ(entry.category.text(), "download");
            EXPECT_EQ(entry.status.text(), "succeeded");
            EXPECT_FALSE(entry.toolId.has_value());
        }
    }
}

TEST_F(CatalogueSyncTest, DetectUpdatesLogsNotedToolsInCatalogueOrderBeforeOlderEntries) {
    HubRuntimeState state;
    // Stored as b, a, c but listed in the catalogue as a, b, c, so the two orders cannot be
    // mistaken for each other: the log follows the catalogue, the lifecycle list stays as stored.
    state.lifecycleStates = {toolState("b", "installed", "1.0.0"),
                             toolState("a", "installed", "1.0.0"),
                             toolState("c", "installed", "1.0.0")};
    state.auditLogs = {logEntry("stored", now)};  // same millisecond as the new entries
    HubRuntimeState next = detectUpdates(
        state, {manifest("a", "2.0.0"), manifest("b", "1.0.0"), manifest("c", "3.0.0")}, loop,
        random);
    // The three entries share one instant, so the tie rule of the merge decides: added entries
    // come before stored ones, in the order given, which leaves "old" last. b is at the
    // catalogue's version and gets no line.
    EXPECT_THAT(englishMessages(next.auditLogs),
                ElementsAre("Tool a found update 2.0.0", "Tool c found update 3.0.0", "old"));
    // The lifecycle list keeps its order; only the noted tools changed.
    EXPECT_EQ(next.lifecycleStates[0], state.lifecycleStates[0]);
    EXPECT_EQ(next.lifecycleStates[1].status.text(), "updateAvailable");
    EXPECT_EQ(next.lifecycleStates[2].latestVersion, "3.0.0");
}

// ---- logging ----

TEST_F(CatalogueSyncTest, SyncSucceededEntryCarriesCountChannelAndMode) {
    CatalogueSyncResult result;
    result.manifests = {manifest("a", "1.0.0"), manifest("b", "1.0.0")};
    // The channel in the settings differs from that of the manifests, which are stable, so the
    // "beta" in the metadata shows that it is taken from the settings; the count is the size of
    // the result's list.
    HubRuntimeState next =
        logSyncSucceeded(HubRuntimeState{}, result, {"https://x", "beta"}, loop, random);
    ASSERT_EQ(next.auditLogs.size(), 1u);
    const AuditLogEntry& entry = next.auditLogs[0];
    EXPECT_EQ(entry.message,
              LocalizedText::of("工具列表已同步，发现 2 个工具", "Tool list synced with 2 tools"));
    EXPECT_EQ(entry.category.text(), "update");
    EXPECT_EQ(entry.status.text(), "succeeded");
    EXPECT_EQ(entry.level, LogLevel::Info);
    EXPECT_EQ(entry.metadata,
              (Json{{"channel", "beta"}, {"manifestCount", 2}, {"sourceMode", "remote"}}));
    EXPECT_EQ(entry.timestamp, now);
    EXPECT_THAT(entry.id, ::testing::StartsWith("log-update-hub-"));
}

TEST_F(CatalogueSyncTest, SyncFailedEntryCarriesTheErrorTextsAndMetadata) {
    struct Case {
        const char* name;
        CatalogueFailure failure;
        LocalizedText message;
        std::optional<Json> metadata;
    };
    // A failure is either a HubError, which brings its own message and details, or a plain string
    // for all else, which gets the general message while its text goes into the metadata under
    // "error". An empty address has no details, so its metadata stays an empty optional rather
    // than an empty object.
    const Case cases[] = {
        {"empty address", catalogueAddressEmptyError(),
         LocalizedText::of("工具列表地址为空，暂时无法同步。",
                           "The tool list address is empty, so sync cannot run."),
         std::nullopt},
        {"no response", catalogueNoResponseError("Couldn't connect to server"),
         LocalizedText::of("工具列表同步失败，请检查网络连接后重试。",
                           "Tool list sync failed. Check the network connection and try again."),
         Json{{"error", "Couldn't connect to server"}}},
        {"status", catalogueStatusError(503),
         LocalizedText::of("工具列表暂时不可用，错误码 503。",
                           "The tool list is temporarily unavailable. Error 503."),
         Json{{"status", 503}}},
        {"any other failure", std::string("parse error at line 1"),
         LocalizedText::of("远程下载或校验流程异常，操作已停止。",
                           "The remote download or verification flow failed, so the operation "
                           "stopped."),
         Json{{"error", "parse error at line 1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubRuntimeState state;
        // "running" would become "installed" in a reconcile, so its survival shows that logging a
        // failure does not start one.
        state.lifecycleStates = {toolState("a", "running", "1.0.0")};
        HubRuntimeState next = logSyncFailed(state, c.failure, loop, random);
        EXPECT_EQ(next.lifecycleStates, state.lifecycleStates);
        ASSERT_EQ(next.auditLogs.size(), 1u);
        const AuditLogEntry& entry = next.auditLogs[0];
        EXPECT_EQ(entry.message, c.message);
        EXPECT_EQ(entry.metadata, c.metadata);
        EXPECT_EQ(entry.category.text(), "update");
        EXPECT_EQ(entry.status.text(), "failed");
        EXPECT_EQ(entry.level, LogLevel::Error);
        EXPECT_FALSE(entry.toolId.has_value());
    }
    for (const HubError& error :
         {catalogueAddressEmptyError(), catalogueNoResponseError("x"), catalogueStatusError(404)}) {
        EXPECT_EQ(error.code, HubErrorCode::ManifestFetchFailed);
        EXPECT_FALSE(error.retryable);
    }
}

// ---- the whole sync applied ----

TEST_F(CatalogueSyncTest, SuccessReplacesCatalogueAndReconcilesDetectsAndLogsInOrder) {
    struct Case {
        const char* name;
        const char* catalogueVersion;
        std::string_view status;
        const char* latest;
        std::vector<std::string> log;
    };
    // "running" is first reset to "installed"; detection then compares 1.0.0 with the catalogue
    // and turns it into "updateAvailable" for 1.1.0. The latest version moves only in detection,
    // since reconciling keeps a stored one. The sync line stands above the detection line at the
    // same instant, and a merge puts what is added later on top, so the sync is logged last.
    const Case cases[] = {
        {"same version",
         "1.0.0",
         "installed",
         "1.0.0",
         {"Tool list synced with 1 tools", "Tool list synced with no available updates"}},
        {"update",
         "1.1.0",
         "updateAvailable",
         "1.1.0",
         {"Tool list synced with 1 tools", "Tool a found update 1.1.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CataloguePair current;
        // The former catalogue has a tool the result lacks, so equality below proves a
        // replacement, not a merge.
        current.catalogue = {manifest("old", "9.9.9")};
        current.runtime.lifecycleStates = {toolState("a", "running", "1.0.0")};
        CatalogueSyncResult result;
        result.generatedAt = now;
        result.manifests = {manifest("a", c.catalogueVersion)};

        CataloguePair next = applyCatalogueSync(current, CatalogueFetchResult(result),
                                                {"https://x", "stable"}, loop, random);
        EXPECT_EQ(next.catalogue, result.manifests);
        ASSERT_EQ(next.runtime.lifecycleStates.size(), 1u);
        EXPECT_EQ(next.runtime.lifecycleStates[0].status.text(), c.status);
        EXPECT_EQ(next.runtime.lifecycleStates[0].latestVersion, c.latest);
        EXPECT_EQ(englishMessages(next.runtime.auditLogs), c.log);
    }
}

TEST_F(CatalogueSyncTest, AnEmptyCatalogueKeepsOnlyInstalledToolsAndLogsZeroTools) {
    CataloguePair current;
    current.catalogue = {manifest("a", "1.0.0"), manifest("b", "1.0.0")};
    // a is installed and outlives its manifest, b is only available and goes with it.
    current.runtime.lifecycleStates = {toolState("a", "installed", "1.0.0"),
                                       toolState("b", "available")};
    // A default result holds no manifests and still counts as a success: it empties the catalogue,
    // unlike a failure, which would keep the old one.
    CataloguePair next = applyCatalogueSync(current, CatalogueFetchResult(CatalogueSyncResult{}),
                                            {"https://x", "stable"}, loop, random);
    EXPECT_TRUE(next.catalogue.empty());
    ASSERT_EQ(next.runtime.lifecycleStates.size(), 1u);
    EXPECT_EQ(next.runtime.lifecycleStates[0].toolId, "a");
    EXPECT_THAT(
        englishMessages(next.runtime.auditLogs),
        ElementsAre("Tool list synced with 0 tools", "Tool list synced with no available updates"));
}

TEST_F(CatalogueSyncTest, FailureKeepsCatalogueAndStateAndOnlyLogs) {
    CataloguePair current;
    current.catalogue = {manifest("a", "1.0.0")};
    // Both the running status and the local task below are things a reconcile would change,
    // resetting the one and dropping the other, so finding them untouched proves that a failure
    // skips that step.
    current.runtime.lifecycleStates = {toolState("a", "running", "1.0.0")};
    current.runtime.downloadTasks = {task("t", "a", "queued", "local")};
    CataloguePair next = applyCatalogueSync(
        current, CatalogueFetchResult(fail(CatalogueFailure(catalogueStatusError(503)))),
        {"https://x", "stable"}, loop, random);
    EXPECT_EQ(next.catalogue, current.catalogue);
    EXPECT_EQ(next.runtime.lifecycleStates, current.runtime.lifecycleStates);
    EXPECT_EQ(next.runtime.downloadTasks, current.runtime.downloadTasks);
    EXPECT_THAT(englishMessages(next.runtime.auditLogs),
                ElementsAre("The tool list is temporarily unavailable. Error 503."));
}

// ---- reading the body ----

TEST_F(CatalogueSyncTest, BodyKeepsValidManifestsOfTheChannelInDocumentOrder) {
    // The second element has an id and nothing else, so it is not a valid manifest; it must be
    // left out without failing its neighbours. It still takes index 1, which makes index 2 below
    // tool b.
    Json entries =
        Json::array({testing::validManifestJson("a", "1"), Json{{"id", "broken"}},
                     testing::validManifestJson("b", "1"), testing::validManifestJson("c", "1")});
    entries[2]["updatePolicy"]["channel"] = "beta";
    struct Case {
        const char* name;
        Json document;
        const char* channel;
        std::vector<std::string> ids;
        std::string generatedAt;
    };
    // Two shapes are read, a bare array and an object with "manifests". The document's generatedAt
    // is used only if it is a string, otherwise the time passed in stands. JSON of another shape,
    // such as 42 or an object in place of the array, is a success with no manifests, and applied
    // it would empty the catalogue; text that is not JSON fails instead.
    const Case cases[] = {
        {"bare array", entries, "stable", {"a", "c"}, now},
        {"wrapped",
         Json{{"generatedAt", "2026-01-01T00:00:00.000Z"}, {"manifests", entries}},
         "stable",
         {"a", "c"},
         "2026-01-01T00:00:00.000Z"},
        {"beta channel", entries, "beta", {"b"}, now},
        {"generatedAt not a string",
         Json{{"generatedAt", 5}, {"manifests", entries}},
         "beta",
         {"b"},
         now},
        {"manifests not an array", Json{{"manifests", Json::object()}}, "stable", {}, now},
        {"a number", Json(42), "stable", {}, now},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogueFetchResult result = catalogueFromBody(toJsonText(c.document), c.channel, now);
        ASSERT_TRUE(result.ok());
        std::vector<std::string> ids;
        for (const ToolManifest& m : result->manifests) {
            ids.push_back(m.id);
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(result->generatedAt, c.generatedAt);
        EXPECT_EQ(result->mode, "remote");
    }

    CatalogueFetchResult notJson = catalogueFromBody("<html>", "stable", now);
    ASSERT_FALSE(notJson.ok());
    // A parse failure travels as the plain string, so it ends up under the general message in the
    // log.
    ASSERT_TRUE(std::holds_alternative<std::string>(notJson.error()));
    EXPECT_FALSE(std::get<std::string>(notJson.error()).empty());
}

// ---- the fetch, over a fake client ----

TEST_F(CatalogueSyncTest, FetchSendsOneCappedGetToTheRequestUrl) {
    test::FakeHttpClient http(loop);
    // The loop is passed twice because it also serves as the clock.
    CatalogueSyncPorts ports{loop, http, loop, random};
    std::optional<CatalogueFetchResult> outcome;
    // The address is trimmed, its channel=beta gives way to the channel of the settings, and
    // platform=windows is appended, so an address copied with a query still asks for the
    // configured channel.
    fetchCatalogue(
        ports, {"  https://cdn.example.com/tools/stable/manifests.json?channel=beta \n", "stable"},
        [&](CatalogueFetchResult r) { outcome = std::move(r); });
    ASSERT_EQ(http.started().size(), 1u);
    const HttpRequest& request = http.started()[0].request;
    EXPECT_EQ(request.method, HttpMethod::Get);
    EXPECT_EQ(
        request.url,
        "https://cdn.example.com/tools/stable/manifests.json?channel=stable&platform=windows");
    EXPECT_EQ(request.maxBodyBytes, kMaxCatalogueBytes);
    EXPECT_FALSE(outcome.has_value()) << "the outcome arrives later, through the loop";

    // Requests are addressed by the order they were started in, so 0 is the only one here; the
    // loop must then run before the outcome can be read.
    http.answer(0, test::FakeHttpClient::response(
                       200, toJsonText(Json::array({testing::validManifestJson("a")}))));
    loop.runPending();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok());
    EXPECT_EQ((*outcome)->manifests.size(), 1u);
}

TEST_F(CatalogueSyncTest, FetchWithABlankAddressSendsNothing) {
    test::FakeHttpClient http(loop);
    CatalogueSyncPorts ports{loop, http, loop, random};
    for (const char* address : {"", "   \t "}) {
        std::optional<CatalogueFetchResult> outcome;
        fetchCatalogue(ports, {address, "stable"},
                       [&](CatalogueFetchResult r) { outcome = std::move(r); });
        // Even a failure known at once is delivered through the loop, so the callback does not run
        // inside the call to fetchCatalogue here either.
        EXPECT_FALSE(outcome.has_value());
        loop.runPending();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(std::get<HubError>(outcome->error()), catalogueAddressEmptyError());
    }
    EXPECT_TRUE(http.started().empty());
}

TEST_F(CatalogueSyncTest, FetchMapsHttpOutcomesToTheirFailures) {
    struct Case {
        const char* name;
        HttpResult answer;
        CatalogueFailure expected;
    };
    // Success is the range 200 to 299, and 199 and 300 sit just outside it. For a body that was
    // too large the status still decides first: at 503 the status error wins, at 200 the client's
    // own text becomes the failure. A body that broke off is reported by its text as well, while
    // no response at all has an error of its own.
    const Case cases[] = {
        {"no response", fail(HttpError{HttpErrorKind::NoResponse, "Could not resolve host", 0}),
         catalogueNoResponseError("Could not resolve host")},
        {"404", test::FakeHttpClient::response(404, "{}"), catalogueStatusError(404)},
        {"199", test::FakeHttpClient::response(199, "[]"), catalogueStatusError(199)},
        {"300", test::FakeHttpClient::response(300, "[]"), catalogueStatusError(300)},
        {"too large at 503", fail(HttpError{HttpErrorKind::BodyTooLarge, "too large", 503}),
         catalogueStatusError(503)},
        {"too large at 200", fail(HttpError{HttpErrorKind::BodyTooLarge, "too large", 200}),
         std::string("too large")},
        {"broke off",
         fail(HttpError{HttpErrorKind::BodyInterrupted, "Transferred a partial file", 200}),
         std::string("Transferred a partial file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case makes index 0 this case's request.
        test::FakeHttpClient http(loop);
        CatalogueSyncPorts ports{loop, http, loop, random};
        std::optional<CatalogueFetchResult> outcome;
        fetchCatalogue(ports, {"https://x/m.json", "stable"},
                       [&](CatalogueFetchResult r) { outcome = std::move(r); });
        http.answer(0, c.answer);
        loop.runPending();
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->error(), c.expected);
    }
}

TEST_F(CatalogueSyncTest, SyncAppliesEachOutcomeToTheStateCurrentWhenItArrives) {
    test::FakeHttpClient http(loop);
    CatalogueSyncPorts ports{loop, http, loop, random};
    CataloguePair state;
    // No task is active yet, so a reconcile of this early state would reset "downloading" to
    // "available". The task is added only after both syncs have started, and the status survives
    // only if the updater works on the state at the time of arrival, not on a copy taken at the
    // start.
    state.runtime.lifecycleStates = {toolState("a", "downloading", std::nullopt)};
    // syncCatalogue hands over a function instead of a finished state; running it on the current
    // pair keeps changes made in the meantime and lets one sync build on the other.
    auto apply = [&state](CatalogueUpdater updater) { state = updater(state); };

    syncCatalogue(ports, {"https://x/m.json", "stable"}, apply);
    syncCatalogue(ports, {"https://x/m.json", "stable"}, apply);
    ASSERT_EQ(http.started().size(), 2u) << "syncs are not serialised";

    // While the fetches run, an install task of the tool becomes active.
    state.runtime.downloadTasks = {task("t", "a", "downloading")};

    std::string one = toJsonText(Json::array({testing::validManifestJson("a", "1.0.0")}));
    std::string two = toJsonText(Json::array(
        {testing::validManifestJson("a", "1.0.0"), testing::validManifestJson("b", "1.0.0")}));
    // Answered in reverse order: the second sync is applied first with two tools, then the first
    // with one, which takes b out of the catalogue again.
    http.answer(1, test::FakeHttpClient::response(200, two));
    http.answer(0, test::FakeHttpClient::response(200, one));
    loop.runPending();
    // The sync that finished last decides the catalogue; the active task kept "downloading".
    ASSERT_EQ(state.catalogue.size(), 1u);
    EXPECT_EQ(state.runtime.lifecycleStates[0].status.text(), "downloading");
    // Each sync leaves two lines, and the newest pair is on top, so the one that arrived last
    // reads "1 tools".
    EXPECT_THAT(
        englishMessages(state.runtime.auditLogs),
        ElementsAre("Tool list synced with 1 tools", "Tool list synced with no available updates",
                    "Tool list synced with 2 tools", "Tool list synced with no available updates"));
}

TEST_F(CatalogueSyncTest, ReconcileKeepsInstalledToolsTheCatalogueLeavesOut) {
    HubRuntimeState state;
    // Apart from "listed", the records are missing from the catalogue, each in a different
    // situation. The last one repeats an id: the first record wins, so the version stays 2.0.0,
    // not 9.9.9.
    state.lifecycleStates = {
        toolState("listed", "installed", "1.0.0"),
        toolState("running-dropped", "running", "2.0.0"),
        toolState("update-dropped", "updateAvailable", "1.0.0", "1.1.0"),
        toolState("failed-update-dropped", "failed", "1.0.0"),
        toolState("busy-dropped", "downloading", "1.0.0"),
        toolState("idle-dropped", "downloading", "1.0.0"),
        toolState("never-installed", "failed", std::nullopt),
        toolState("running-dropped", "installed", "9.9.9"),  // a second record is no record
    };
    // Only "busy-dropped" has an unfinished task, so it keeps "downloading" while "idle-dropped",
    // stored with the same status and version, falls back to "installed".
    state.downloadTasks = {task("t1", "busy-dropped", "downloading")};

    HubRuntimeState next = reconcileRuntime(state, {manifest("listed", "1.0.0")});
    struct Kept {
        std::string id;
        std::string status;
        std::optional<std::string> installed;
        bool operator==(const Kept&) const = default;
    };
    std::vector<Kept> kept;
    for (const ToolLifecycleState& s : next.lifecycleStates) {
        kept.push_back({s.toolId, std::string(s.status.text()), s.installedVersion});
    }
    // Without a manifest there is no version to update to, so "updateAvailable" and "failed" also
    // become "installed" here, unlike for a listed tool, whose "updateAvailable" stays. The listed
    // tool comes first, then the others as stored.
    const std::vector<Kept> expected = {
        {"listed", "installed", "1.0.0"},         {"running-dropped", "installed", "2.0.0"},
        {"update-dropped", "installed", "1.0.0"}, {"failed-update-dropped", "installed", "1.0.0"},
        {"busy-dropped", "downloading", "1.0.0"}, {"idle-dropped", "installed", "1.0.0"},
    };
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i], expected[i]) << kept[i].id;
    }

    // The whole sync keeps it too; when the tool comes back, its update is found.
    CataloguePair after = applyCatalogueSync(
        CataloguePair{{}, state},
        CatalogueFetchResult(CatalogueSyncResult{now, {manifest("listed", "1.0.0")}}),
        CatalogueSyncSettings{}, loop, random);
    EXPECT_TRUE(
        lifecycleStateFor(after.runtime.lifecycleStates, manifest("update-dropped", "1.1.0"))
            .installedVersion.has_value());
    // The tool returns as 1.1.0. Its kept record says installed 1.0.0, so detection reports an
    // update; had the record been dropped, the installed version would have been lost with it.
    CataloguePair back = applyCatalogueSync(
        after,
        CatalogueFetchResult(CatalogueSyncResult{now, {manifest("update-dropped", "1.1.0")}}),
        CatalogueSyncSettings{}, loop, random);
    ToolLifecycleState returned =
        lifecycleStateFor(back.runtime.lifecycleStates, manifest("update-dropped", "1.1.0"));
    EXPECT_EQ(returned.status, ToolStatusKind::UpdateAvailable);
    EXPECT_EQ(returned.installedVersion, "1.0.0");
}

TEST_F(CatalogueSyncTest, ReconcileBoundsTheTaskHistory) {
    HubRuntimeState state;
    for (int i = 0; i < 200; ++i) {
        state.downloadTasks.push_back(
            task("t" + std::to_string(i), "a", i == 150 ? "downloading" : "completed"));
    }
    HubRuntimeState next = reconcileRuntime(state, {manifest("a", "1.0.0")});
    // The limit counts finished tasks only. The first 80, t0 to t79, fill it; later ones are
    // dropped except the active t150, which makes 81 and keeps its place in the order.
    ASSERT_EQ(next.downloadTasks.size(), kMaxFinishedTasks + 1);
    EXPECT_EQ(next.downloadTasks.front().id, "t0");
    EXPECT_EQ(next.downloadTasks[kMaxFinishedTasks - 1].id, "t79");
    EXPECT_EQ(next.downloadTasks.back().id, "t150") << "an active task is never cut";
}

}  // namespace
}  // namespace kl
