// The state document stays far below the host's 1 MiB limit in real use: the task history is
// bounded like the activity log, so years of installs and updates cannot outgrow it.

#include <gtest/gtest.h>

#include "core/install_pipeline.h"
#include "core/local_state.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/core/test_manifests.h"

namespace kl {
namespace {

DownloadTask task(std::string id, std::string_view status) {
    DownloadTask t;
    t.id = std::move(id);
    t.toolId = "a";
    t.status = TaskStatus::fromText(status);
    t.sourceMode = "remote";
    return t;
}

std::vector<std::string> ids(const std::vector<DownloadTask>& tasks) {
    std::vector<std::string> out;
    for (const DownloadTask& t : tasks) {
        out.push_back(t.id);
    }
    return out;
}

TEST(BoundDownloadTasks, KeepsEveryActiveTaskAndTheNewestEndedOnes) {
    // Newest first: 100 ended tasks with three unfinished ones among them (one paused, far
    // back).
    std::vector<DownloadTask> tasks;
    for (int i = 0; i < 100; ++i) {
        std::string_view status = i % 2 == 0 ? "completed" : "failed";
        if (i == 0 || i == 50 || i == 99) {
            status = i == 50 ? "verifyingSignature" : i == 99 ? "paused" : "queued";
        }
        tasks.push_back(task("t" + std::to_string(i), status));
    }
    tasks.push_back(task("unknown-status", "resting"));  // ended as far as anyone can tell

    std::vector<DownloadTask> kept = boundDownloadTasks(tasks);
    std::vector<std::string> expected;
    int ended = 0;
    for (int i = 0; i < 100; ++i) {
        bool active = i == 0 || i == 50 || i == 99;
        if (active || ended++ < static_cast<int>(kMaxFinishedTasks)) {
            expected.push_back("t" + std::to_string(i));
        }
    }
    EXPECT_EQ(ids(kept), expected);
    EXPECT_EQ(kept.size(), kMaxFinishedTasks + 3);

    std::vector<DownloadTask> few(tasks.begin(), tasks.begin() + 10);
    EXPECT_EQ(boundDownloadTasks(few), few);
}

TEST(StateDocumentSize, HundredsOfInstallsStayFarBelowTheHostLimit) {
    ManualLoop loop;
    SeededRandom random(3);
    HubRuntimeState state;
    std::vector<ToolManifest> tools;
    for (int i = 0; i < 30; ++i) {
        tools.push_back(
            manifestFromJson(testing::validManifestJson("tool-" + std::to_string(i), "1.0.0"))
                .value());
    }
    // Six hundred installs and updates, each ending completed or failed: without a bound their
    // tasks alone would take more room than the whole document may use here.
    for (int i = 0; i < 600; ++i) {
        const ToolManifest& tool = tools[static_cast<std::size_t>(i) % tools.size()];
        std::string id = newTaskId(TaskKind::Install, tool.id, loop, random);
        state = createDownloadTask(state, tool, TaskKind::Install, id, loop, random);
        state = i % 3 == 0 ? failDownloadTask(state, tool, id, packageRequestError("HTTP 503"),
                                              loop, random)
                           : completeDownloadTask(state, tool, TaskKind::Install, id, loop, random);
        loop.advance(std::chrono::minutes(7));
    }
    // The bound applies when a task is created; the newest has ended since.
    EXPECT_LE(state.downloadTasks.size(), kMaxFinishedTasks + 1);

    LocalStateDocument document;
    document.settings = defaultSettings(makeHubConfig({}), kLocaleZhCN);
    document.runtime = state;
    document.updatedAt = "2026-06-08T11:37:04.000Z";
    // A quarter of the limit at most: room for a large catalogue's lifecycle records.
    EXPECT_LT(localStateText(document).size(), 1048576u / 4);
}

}  // namespace
}  // namespace kl
