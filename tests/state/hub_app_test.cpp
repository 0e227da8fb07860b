/*
 * Runs a hub app through start-up, saving and closing against fakes, with a loop that the test
 * moves by hand. A test puts a stored document or secret in place, calls start() and runs the
 * loop, so that the load and the save that follows it finish. It then changes state through
 * updateRuntime or store().update and counts the documents that reached the host. Running pending
 * work delivers replies, while advancing the loop makes timers fall due, so the number of writes
 * depends on virtual time alone. Most expectations therefore hang on when the previous write was
 * made.
 */
#include "app/hub_app.h"

#include <gtest/gtest.h>

#include "core/install_pipeline.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "tests/core/test_manifests.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"
#include "tests/support/fake_http_client.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakeSecretStore;
using testing::FlakyKeyValueStore;
using testing::Warnings;

HubConfig testConfig() {
    HubConfig config =
        makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
    // The catalogue sync at launch (tests/shell) would log its failure into the runtime state
    // these tests compare.
    config.autoUpdateOnLaunch = false;
    return config;
}

// A hub app with fakes on all its ports. Tests set the fakes up after building the rig but before
// app.start(), because the stored document is read from start() onwards, while the first locale is
// already taken when the app is built.
struct AppRig {
    explicit AppRig(bool withHost = true)
        : host(loop),
          secrets(loop),
          app(HubPorts{loop, loop, random, withHost ? &host : nullptr, &keyValues, &secrets,
                       testConfig(), warnings.sink()}) {}

    // The document the hub wrote last, parsed.
    Json written() const { return parseJson(host.file.value_or("null")).value(); }

    // The order of these members matters. The loop is built first because the host and the secret
    // store take it, and the app last because it is handed references and pointers to the others.
    // Destruction runs the other way, so the app goes while its ports still exist.
    ManualLoop loop;
    SeededRandom random{9};
    Warnings warnings;
    FakeHost host;
    FakeSecretStore secrets;
    FlakyKeyValueStore keyValues;
    HubApp app;
};

// Returns a changed copy and leaves its argument alone. The first call adds a downloading task,
// and later calls move only its numbers, so 5 gives 5 percent and 5000 bytes. That difference
// matters to the saving tests: a new task is a prompt change, while moved numbers are progress and
// wait longer.
HubRuntimeState withProgress(const HubRuntimeState& runtime, int percent) {
    HubRuntimeState next = runtime;
    if (next.downloadTasks.empty()) {
        DownloadTask task;
        task.id = "task-1";
        task.toolId = "ocr";
        task.status = TaskStatusKind::Downloading;
        next.downloadTasks.push_back(task);
    }
    next.downloadTasks[0].progressPercent = percent;
    next.downloadTasks[0].downloadedBytes = percent * 1000.0;
    return next;
}

// ---------------------------------------------------------------------------------------
// Start-up

TEST(StartUp, DefaultsFirstThenTheLoadedDocumentThenOneSave) {
    AppRig rig;
    // Holding the replies keeps the load open until release(), which gives the test time to look
    // at the app between start() and the loaded document.
    rig.host.holdReplies = true;
    rig.host.file =
        R"({"authorization":{"apiMode":"remote","auth":{"deviceId":"KL-WIN-1111111111111111","status":"expired","accountLabel":{"en-US":"Ada"}}},)"
        R"("runtime":{"lifecycleStates":[{"toolId":"ocr","status":"installed","latestVersion":"1.0","installedVersion":"1.0"}]},)"
        R"("settings":{"locale":"en-US","themeMode":"system","rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com"},)"
        R"("updatedAt":"2020-01-01T00:00:00.000Z","version":1})";
    rig.secrets.secret = "from-the-keyring";

    const AppState& before = rig.app.state();
    EXPECT_FALSE(before.localStateLoaded);
    // Neither the key/value store nor the host has given a locale yet, so the app begins in zh-CN.
    // The stored document asks for en-US, which makes the later switch visible.
    EXPECT_EQ(before.settings, defaultSettings(testConfig(), "zh-CN"));
    EXPECT_EQ(before.runtime, emptyRuntimeState());
    EXPECT_EQ(before.account.auth.status, "anonymous");
    EXPECT_TRUE(isValidDeviceId(before.account.auth.deviceId));
    EXPECT_TRUE(before.catalogue && before.catalogue->empty());

    int loadedCalls = 0;
    // Registered before the load ends, so the callback has to wait. The count must still be 0
    // while the reply is held and exactly 1 after it, which also rules out a second call.
    rig.app.whenLocalStateLoaded([&] { ++loadedCalls; });
    rig.app.start();
    // Changes before the load has ended are not saved: the stored document is not read yet.
    rig.app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 1); });
    rig.loop.runPending();
    // An early save would put the defaults over a stored document that has not been read, and the
    // user's settings would be lost.
    EXPECT_TRUE(rig.host.payloads.empty());
    EXPECT_EQ(loadedCalls, 0);

    rig.host.release();
    rig.loop.runPending();
    const AppState& after = rig.app.state();
    EXPECT_TRUE(after.localStateLoaded);
    EXPECT_EQ(loadedCalls, 1);
    EXPECT_EQ(after.settings.locale, "en-US");
    EXPECT_EQ(after.settings.themeMode, "system");
    EXPECT_EQ(after.account.auth.deviceId, "KL-WIN-1111111111111111");
    EXPECT_EQ(after.account.auth.status, "expired");
    ASSERT_EQ(after.runtime.lifecycleStates.size(), 1u);
    // The sign-in dialog shows the remembered e-mail and password.
    EXPECT_EQ(after.signInDialog.email, "ada@example.com");
    // The stored document has no password in it. The text comes from the secret store, which is
    // asked because rememberLoginPassword is true.
    EXPECT_EQ(after.signInDialog.password, "from-the-keyring");
    // The adopted device id is the key/value store's from now on.
    EXPECT_EQ(rig.keyValues.values.read(kDeviceIdKey), "KL-WIN-1111111111111111");

    // Saved at once, with a fresh updatedAt, even though nothing changed.
    ASSERT_EQ(rig.host.payloads.size(), 1u);
    Json written = rig.written();
    // The loop is also the app's clock and has not been advanced in this test, so the stamp is the
    // loop's starting time. The old stamp from the stored document must not be carried over.
    EXPECT_EQ(written["updatedAt"], "2026-06-08T11:37:04.000Z");
    EXPECT_EQ(written["settings"]["locale"], "en-US");
    EXPECT_EQ(written["authorization"]["auth"]["status"], "expired");

    bool again = false;
    // Once the load is over, the callback runs inside the call itself; the loop is not run before
    // the check.
    rig.app.whenLocalStateLoaded([&] { again = true; });
    EXPECT_TRUE(again);
}

TEST(StartUp, AnUnusableDocumentIsReplacedByTheFirstSave) {
    // Three ways to be unusable: a version that is text instead of a number, text that is not
    // JSON, and a byte order mark followed by an array where an object is needed. None of them may
    // stop the load from ending.
    for (const char* stored : {"{\"version\":\"1\"}", "not json", "\xEF\xBB\xBF[]"}) {
        SCOPED_TRACE(stored);
        AppRig rig;
        rig.host.file = stored;
        rig.app.start();
        rig.loop.runPending();
        EXPECT_TRUE(rig.app.state().localStateLoaded);
        Json written = rig.written();
        EXPECT_EQ(written["version"], 1);
        EXPECT_EQ(written["settings"]["locale"], "zh-CN");
        // The device id made at construction has to reach the disk with the first save. Otherwise
        // each start after a damaged document could show a different device.
        EXPECT_EQ(written["authorization"]["auth"]["deviceId"],
                  rig.app.state().account.auth.deviceId);
    }
}

TEST(StartUp, HostThatAnswersNothingIgnoresTheKeyValueCopyExceptForTheFirstLocale) {
    AppRig rig;
    const std::string copy =
        R"({"authorization":{},"runtime":{"lifecycleStates":[{"toolId":"ocr","status":"installed"}]},)"
        R"("settings":{"locale":"en-US","themeMode":"system"},"version":1})";
    ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, copy));
    // The app of the rig was built before the write above; build one that sees it.
    HubApp app(HubPorts{rig.loop, rig.loop, rig.random, &rig.host, &rig.keyValues, &rig.secrets,
                        testConfig(), rig.warnings.sink()});
    // Read before start(), so the locale comes from the copy while the app is being built. This
    // lets the first screen appear in the user's language without waiting for the host.
    EXPECT_EQ(app.state().settings.locale, "en-US");
    app.start();
    rig.loop.runPending();
    // The host had no file: the state stays as it started, in the copy's locale.
    EXPECT_TRUE(app.state().localStateLoaded);
    // The copy also holds the theme system and an installed tool. Neither may show up here: with a
    // host present, its answer decides, even when that answer is that there is no file.
    EXPECT_EQ(app.state().settings, defaultSettings(testConfig(), "en-US"));
    EXPECT_EQ(app.state().runtime, emptyRuntimeState());
    EXPECT_EQ(rig.written()["settings"]["themeMode"], "light");
    // The key/value copy is left as it was; only the locale key follows the save.
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), copy);
    EXPECT_EQ(rig.keyValues.values.read(kLocaleKey), "en-US");
}

TEST(StartUp, WithoutAHostTheKeyValueStoreCarriesTheStateAcrossRuns) {
    FlakyKeyValueStore keyValues;
    ManualLoop loop;
    SeededRandom random(2);
    std::string deviceId;
    {
        // The inner scope ends the first app before the second is built, so the key/value store is
        // all that passes between the two runs.
        HubApp app(
            HubPorts{loop, loop, random, nullptr, &keyValues, nullptr, testConfig(), nullptr});
        app.start();
        loop.runPending();
        deviceId = app.state().account.auth.deviceId;
        app.store().update([](const AppState& s) {
            AppState next = s;
            next.settings.locale = "en-US";
            next.settings.themeMode = "system";
            return next;
        });
        app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 30); });
        bool flushed = false;
        // Without a host the write finishes inside flush(), so the callback has run before the
        // next line. With a host, the callback waits for the reply, as the flush test further down
        // shows.
        app.flush([&] { flushed = true; });
        EXPECT_TRUE(flushed);
    }
    HubApp again(HubPorts{loop, loop, random, nullptr, &keyValues, nullptr, testConfig(), nullptr});
    EXPECT_EQ(again.state().settings.locale, "en-US");  // before the load: from the copy
    // Checked before start(), so the id was picked up at construction and no new one was made.
    EXPECT_EQ(again.state().account.auth.deviceId, deviceId);
    again.start();
    loop.runPending();
    EXPECT_EQ(again.state().settings.themeMode, "system");
    ASSERT_EQ(again.state().runtime.downloadTasks.size(), 1u);
    // The download did not survive the restart.
    EXPECT_EQ(again.state().runtime.downloadTasks[0].status.text(), "failed");
}

TEST(StartUp, InterruptedDownloadsAreEndedSoTheToolCanBeInstalledAgain) {
    AppRig rig;
    rig.host.file =
        R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{)"
        R"("downloadTasks":[{"id":"task-1","toolId":"ocr","status":"verifyingSignature","progressPercent":100}],)"
        R"("lifecycleStates":[{"toolId":"ocr","status":"downloading","latestVersion":"2.0","installedVersion":"1.0"}]},)"
        R"("settings":{"locale":"zh-CN"},"version":1})";
    rig.app.start();
    rig.loop.runPending();
    // The task was stored at 100 percent while its signature was being checked. Even that late
    // step counts as interrupted, since nothing carries it on after a restart.
    const HubRuntimeState& runtime = rig.app.state().runtime;
    EXPECT_EQ(runtime.downloadTasks[0].status.text(), "failed");
    EXPECT_EQ(localize(*runtime.downloadTasks[0].errorMessage, "zh-CN"),
              "下载因 Hub 关闭而中断，请重试。");
    // The tool goes back to installed because version 1.0 is recorded as present, although 2.0 was
    // on its way. A tool without an installed version ends as failed instead, as the closing test
    // shows.
    EXPECT_EQ(runtime.lifecycleStates[0].status.text(), "installed");
    // And that is what the first save wrote.
    EXPECT_EQ(rig.written()["runtime"]["downloadTasks"][0]["status"], "failed");
}

// ---------------------------------------------------------------------------------------
// Saving after changes

TEST(Saving, FollowsChangesOfSettingsRuntimeAndAccountOnly) {
    AppRig rig;
    rig.app.start();
    rig.loop.runPending();
    // The save that follows the load is already counted here, so the cases below measure only what
    // their own change adds.
    ASSERT_EQ(rig.host.payloads.size(), 1u);

    struct Case {
        const char* name;
        std::function<AppState(const AppState&)> change;
        bool saves;
    };
    // The cases run in order on one app, and each starts from the state the last one left. A new
    // case must set a value that differs from that state, or no save will follow and it will look
    // like a failure.
    const Case cases[] = {
        {"theme",
         [](const AppState& s) {
             AppState n = s;
             n.settings.themeMode = "system";
             return n;
         },
         true},
        {"account",
         [](const AppState& s) {
             AppState n = s;
             n.account.auth.status = "expired";
             return n;
         },
         true},
        {"runtime",
         [](const AppState& s) {
             AppState n = s;
             n.runtime = withProgress(n.runtime, 5);
             return n;
         },
         true},
        {"sign-in field",
         [](const AppState& s) {
             AppState n = s;
             n.signInDialog.email = "typed";
             return n;
         },
         false},
        {"catalogue",
         [](const AppState& s) {
             AppState n = s;
             // A new pointer to a list that is again empty. The catalogue may be replaced without
             // a save because it is not part of the stored document.
             n.catalogue = std::make_shared<const std::vector<ToolManifest>>();
             return n;
         },
         false},
        {"nothing", [](const AppState& s) { return s; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = rig.host.payloads.size();
        rig.app.store().update(c.change);
        rig.loop.advance(1s);  // past any coalescing delay
        // One change gives exactly one more document, or none. The exact count also catches a
        // change that is written twice.
        EXPECT_EQ(rig.host.payloads.size(), before + (c.saves ? 1 : 0));
    }
}

TEST(Saving, ABurstOfPromptChangesIsCoalescedAndTheLastOneStays) {
    AppRig rig;
    rig.app.start();
    rig.loop.runPending();
    // Time has not moved since the first save, so the burst begins inside that save's interval.
    // Only the list of payloads is emptied, not the app's memory of when it last wrote.
    rig.host.payloads.clear();

    // A setting changed every 2 ms for 10 s of virtual time.
    for (int i = 1; i <= 5000; ++i) {
        rig.app.store().update([i](const AppState& s) {
            AppState n = s;
            n.settings.rememberedLoginEmail = "user" + std::to_string(i) + "@example.test";
            return n;
        });
        rig.loop.advance(2ms);
    }
    rig.loop.advance(1s);  // the trailing write
    // At most one write per interval, plus the first one.
    EXPECT_LE(rig.host.payloads.size(), 10000 / 250 + 1);
    // The two bounds are 41 and 39 writes for 5000 changes. The lower one matters as much as the
    // upper: a delay that began again at each change would never run out during the burst and
    // would give a single write at the end.
    EXPECT_GE(rig.host.payloads.size(), 10000 / 250 - 1);
    EXPECT_EQ(rig.written()["settings"]["rememberedLoginEmail"], "user5000@example.test");
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
}

// A whole download through the install steps: its start and its end are on disk within one
// save interval, its progress at most once a second and never more than a second behind, and
// the last document written is the final state.
TEST(Saving, ADownloadWritesItsProgressOnceASecondAndItsStartAndEndPromptly) {
    const ToolManifest manifest = manifestFromJson(testing::validManifestJson("ocr")).value();
    const std::string taskId = "task-install-ocr";
    HubError error;
    error.localizedMessage = LocalizedText::of("下载失败", "Download failed");

    struct Case {
        const char* name;
        // Both ways of ending share one signature, so the loop below can run the same download and
        // swap only its last step. The clock and random source are passed in because each case
        // builds its own rig.
        std::function<HubRuntimeState(const HubRuntimeState&, const Clock&, Random&)> end;
        const char* endStatus;
    };
    const Case cases[] = {
        {"completes",
         [&](const HubRuntimeState& r, const Clock& clock, Random& random) {
             return completeDownloadTask(r, manifest, TaskKind::Install, taskId, clock, random);
         },
         "completed"},
        {"fails",
         [&](const HubRuntimeState& r, const Clock& clock, Random& random) {
             return failDownloadTask(r, manifest, taskId, error, clock, random);
         },
         "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppRig rig;
        rig.app.start();
        rig.loop.runPending();
        // Moves past the interval that began with the first save. Without this the start of the
        // download would have to wait, and the check for a write at once would fail.
        rig.loop.advance(1s);
        rig.host.payloads.clear();
        // Parses the newest document at each call, so it must not be used before a document with a
        // task has been written.
        auto onDisk = [&] { return rig.written()["runtime"]["downloadTasks"][0]; };

        // Creating the task and beginning its attempt happen in one update, so the app sees one
        // change and writes one document, with the status already at downloading.
        rig.app.updateRuntime([&](const HubRuntimeState& r) {
            return beginDownloadAttempt(
                createDownloadTask(r, manifest, TaskKind::Install, taskId, rig.loop, rig.random),
                manifest, taskId, 0, rig.loop, rig.random);
        });
        rig.loop.runPending();
        ASSERT_EQ(rig.host.payloads.size(), 1u) << "the start is written at once";
        EXPECT_EQ(onDisk()["status"], "downloading");

        // 1,000 bytes every 2 ms for 9.5 s; what is on disk is never more than a second old.
        std::vector<std::int64_t> writtenAt;
        std::vector<std::pair<std::int64_t, double>> reported;
        const std::int64_t begin = rig.loop.nowMs();
        for (int i = 1; i <= 4750; ++i) {
            rig.app.updateRuntime([&](const HubRuntimeState& r) {
                return recordDownloadProgress(r, manifest, taskId, i * 1000.0, rig.loop);
            });
            // The time is noted before the loop advances, so it is the moment the app was told of
            // the bytes, not the moment they could be written.
            reported.emplace_back(rig.loop.nowMs(), i * 1000.0);
            std::size_t writes = rig.host.payloads.size();
            rig.loop.advance(2ms);
            if (rig.host.payloads.size() != writes) {
                writtenAt.push_back(rig.loop.nowMs());
            }
            double bytesOnDisk = onDisk()["downloadedBytes"].get<double>();
            // Goes from the newest report back to the first one older than a second, and the disk
            // must hold at least that many bytes. At 1500 ms that is the report made at 498 ms,
            // the 250th, so 250000 bytes. During the first second no report is old enough and
            // nothing is checked.
            for (auto it = reported.rbegin(); it != reported.rend(); ++it) {
                if (rig.loop.nowMs() - it->first > 1000) {
                    ASSERT_GE(bytesOnDisk, it->second) << "at " << rig.loop.nowMs() - begin;
                    break;
                }
            }
        }
        // With a write each second, 9.5 s has room for about nine. Asking for eight makes sure the
        // spacing check below has real gaps to look at.
        ASSERT_GE(writtenAt.size(), 8u);
        for (std::size_t i = 1; i < writtenAt.size(); ++i) {
            EXPECT_GE(writtenAt[i] - writtenAt[i - 1], 1000) << "write " << i;
        }

        // The end of the task goes to disk within one save interval, even right after a
        // progress write.
        std::size_t writes = rig.host.payloads.size();
        // Receiving the package and ending the task are joined in one update, so the state between
        // them never reaches the app and cannot cause a write of its own.
        rig.app.updateRuntime([&](const HubRuntimeState& r) {
            return c.end(markPackageReceived(r, manifest, taskId, rig.loop, rig.random), rig.loop,
                         rig.random);
        });
        rig.loop.advance(LocalStatePersistence::kSaveInterval);
        EXPECT_EQ(rig.host.payloads.size(), writes + 1);
        EXPECT_EQ(onDisk()["status"], c.endStatus);

        // Progress was still waiting for its second to pass when the task ended. Two more seconds
        // go beyond that moment and show that the write of the end took its place instead of
        // adding to it.
        rig.loop.advance(2s);
        EXPECT_EQ(rig.host.payloads.size(), writes + 1) << "nothing more to write";
        const AppState& final = rig.app.state();
        EXPECT_EQ(rig.written()["runtime"], toJson(final.runtime));
        EXPECT_EQ(rig.written()["settings"], toJson(final.settings));
        EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    }
}

TEST(Saving, APromptChangeDuringADownloadBringsTheWaitingWriteForward) {
    AppRig rig;
    rig.app.start();
    rig.loop.runPending();
    rig.loop.advance(1s);
    // This call adds the task, so it is written at once. The update below finds the task there and
    // moves only its numbers, which makes it progress.
    rig.app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 1); });
    rig.loop.runPending();
    rig.host.payloads.clear();

    rig.loop.advance(300ms);
    rig.app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 2); });
    // 300 ms and 100 ms make 400 ms since the last write: more than the 250 ms a prompt change
    // waits, but less than the second that progress waits. The test needs a time between the two.
    rig.loop.advance(100ms);
    EXPECT_TRUE(rig.host.payloads.empty()) << "progress waits for the second to pass";
    rig.app.store().update([](const AppState& s) {
        AppState n = s;
        n.settings.themeMode = "system";
        return n;
    });
    rig.loop.runPending();  // 400 ms after the last write: past the prompt interval
    ASSERT_EQ(rig.host.payloads.size(), 1u);
    EXPECT_EQ(rig.written()["settings"]["themeMode"], "system");
    // The whole state goes into each document, so the write made for the theme takes the waiting
    // progress with it.
    EXPECT_EQ(rig.written()["runtime"]["downloadTasks"][0]["progressPercent"], 2);
    rig.loop.advance(2s);
    EXPECT_EQ(rig.host.payloads.size(), 1u) << "the waiting write was not made twice";
}

TEST(Saving, ASlowHostNeverGetsAQueueAndStillEndsWithTheNewestDocument) {
    AppRig rig;
    rig.app.start();
    rig.loop.runPending();
    rig.host.payloads.clear();

    rig.host.holdReplies = true;
    // 100 changes 10 ms apart cover one second, which is several save intervals. Time alone would
    // allow more writes, so only the missing reply holds them back.
    for (int i = 1; i <= 100; ++i) {
        rig.app.updateRuntime([i](const HubRuntimeState& r) { return withProgress(r, i); });
        rig.loop.advance(10ms);
    }
    // While the first write is unanswered, no other is sent.
    EXPECT_EQ(rig.host.payloads.size(), 1u);
    rig.host.release();
    rig.loop.runPending();
    rig.loop.advance(1s);
    // Two in all: the one that was waiting for its answer and one for everything since. The 100
    // changes leave no queue because the newest state is taken when the host is free again.
    EXPECT_EQ(rig.host.payloads.size(), 2u);
    EXPECT_EQ(rig.written()["runtime"]["downloadTasks"][0]["progressPercent"], 100);
}

TEST(Saving, FlushAtCloseWritesThePendingChangeAndWaitsForTheHost) {
    AppRig rig;
    rig.app.start();
    rig.loop.runPending();
    rig.loop.advance(1s);
    rig.app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 1); });
    rig.loop.runPending();  // written at once: the interval had passed
    rig.app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 77); });
    rig.loop.runPending();  // this one waits for the interval
    EXPECT_EQ(rig.written()["runtime"]["downloadTasks"][0]["progressPercent"], 1);

    bool done = false;
    rig.app.flush([&] { done = true; });
    EXPECT_FALSE(done);  // the host has not answered yet
    rig.loop.runPending();
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.written()["runtime"]["downloadTasks"][0]["progressPercent"], 77);
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);

    // Nothing pending: done at once, and nothing more is written.
    std::size_t writes = rig.host.payloads.size();
    bool again = false;
    rig.app.flush([&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(rig.host.payloads.size(), writes);
}

TEST(Saving, APlainPasswordMovesIntoProtectedStorageAtTheFirstSave) {
    AppRig rig;
    rig.host.file =
        R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{},)"
        R"("settings":{"locale":"zh-CN","rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com",)"
        R"("rememberedLoginPassword":"plain-secret","autoLoginEnabled":true},"version":1})";
    rig.app.start();
    rig.loop.runPending();
    // The running app keeps the password and automatic sign-in stays on. Only the stored form
    // changes: the secret store receives the text and the document an empty string.
    EXPECT_EQ(rig.app.state().settings.rememberedLoginPassword, "plain-secret");
    EXPECT_TRUE(rig.app.state().settings.autoLoginEnabled);
    EXPECT_EQ(rig.secrets.secret, "plain-secret");
    EXPECT_EQ(rig.written()["settings"]["rememberedLoginPassword"], "");
    // Searches the raw text of the file and not just one field, so a copy of the password anywhere
    // else in the document would be found too.
    EXPECT_EQ(rig.host.file->find("plain-secret"), std::string::npos);

    // Turning remembering off clears the protected copy at the next save.
    rig.app.store().update([](const AppState& s) {
        AppState n = s;
        n.settings.rememberLoginPassword = false;
        n.settings.autoLoginEnabled = false;
        n.settings.rememberedLoginEmail.clear();
        n.settings.rememberedLoginPassword.clear();
        return n;
    });
    rig.loop.advance(1s);
    EXPECT_EQ(rig.secrets.secret, std::nullopt);
}

TEST(Saving, AFirstStartRemovesAProtectedCopyNoDocumentAsksFor) {
    AppRig rig;
    rig.secrets.secret = "left by an earlier run";
    rig.host.file =
        R"({"authorization":{},"runtime":{},"settings":{"locale":"zh-CN","rememberLoginPassword":false},"version":1})";
    rig.app.start();
    rig.loop.runPending();
    // No setting was changed in this test. The save that follows the load is enough to clear the
    // secret, because the loaded settings do not ask for a remembered password.
    EXPECT_EQ(rig.secrets.secret, std::nullopt);
}

TEST(Saving, NothingIsWrittenOnceTheAppIsGone) {
    ManualLoop loop;
    SeededRandom random(4);
    FakeHost host(loop);
    {
        HubApp app(HubPorts{loop, loop, random, &host, nullptr, nullptr, testConfig(), nullptr});
        app.start();
        loop.runPending();
        // The first save was made at this same virtual time, so this change is left waiting for
        // the interval. The app is then destroyed with that write outstanding, which is the case
        // under test.
        app.updateRuntime([](const HubRuntimeState& r) { return withProgress(r, 3); });
    }
    std::size_t writes = host.payloads.size();
    loop.advance(1s);
    loop.runPending();
    EXPECT_EQ(host.payloads.size(), writes);
    // A timer left behind would call into a destroyed app when the loop reached it, so destruction
    // has to cancel it.
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

// ---------------------------------------------------------------------------------------
// Closing

// The window closes while a catalogue answer and a package download are on their way. The app
// goes as the host lets it go (the interface closed, the last change flushed, the app
// destroyed); the answers that come afterwards reach nothing, and the next start shows the
// download as interrupted.
TEST(Closing, AnswersThatComeAfterTheAppIsGoneReachNothing) {
    ManualLoop loop;
    SeededRandom random(6);
    FakeHost host(loop);
    FlakyKeyValueStore keyValues;
    test::FakeHttpClient http(loop);
    testing::TempFolder data;
    // Both starts use the same host, key/value store and data folder, so the second app finds what
    // the first one left. The loop is run before returning, so callers get an app whose load has
    // ended.
    auto startApp = [&] {
        HubPorts ports{loop, loop, random, &host, &keyValues, nullptr, testConfig(), nullptr};
        ports.http = &http;
        ports.dataFolder = data.path();
        auto app = std::make_unique<HubApp>(std::move(ports));
        app->start();
        loop.runPending();
        return app;
    };
    const std::string catalogue =
        toJsonText(Json{{"manifests", Json::array({testing::validManifestJson()})}});

    std::unique_ptr<HubApp> app = startApp();
    app->syncCatalogue();
    // Requests are numbered in the order they were started: 0 is this catalogue, 1 will be the
    // package and 2 the second catalogue. The answers below use these numbers.
    ASSERT_EQ(http.started().size(), 1u);
    http.answer(0, test::FakeHttpClient::response(200, catalogue));
    loop.runPending();
    // Needs the catalogue from the answer above, because the tool is looked up there by its id.
    ASSERT_TRUE(app->toolActions().run("install", "batch_rename"));
    app->syncCatalogue();
    loop.runPending();
    ASSERT_EQ(http.started().size(), 3u);  // the package, then the catalogue
    ASSERT_EQ(app->state().runtime.downloadTasks.size(), 1u);
    ASSERT_EQ(app->state().runtime.downloadTasks[0].status, TaskStatusKind::Downloading);

    app->closeInterface();
    bool flushed = false;
    app->flush([&] { flushed = true; });
    // The host answers through the loop, so flushed becomes true only when the loop runs. The app
    // must not be destroyed before that.
    loop.runPending();
    ASSERT_TRUE(flushed);
    app.reset();
    const std::size_t writes = host.payloads.size();

    // Answered in the opposite order to the requests, with both owners already gone. Neither
    // answer may depend on the other having come first.
    http.answer(2, test::FakeHttpClient::response(200, catalogue));
    http.answer(1, test::FakeHttpClient::response(200, "the package's bytes"));
    loop.runPending();
    // Long enough for a retry or a delayed save to fall due, if one had been left on the loop.
    loop.advance(10s);
    EXPECT_EQ(http.started().size(), 3u) << "nothing was asked for again";
    EXPECT_EQ(host.payloads.size(), writes) << "nothing was saved";

    app = startApp();
    const HubRuntimeState& runtime = app->state().runtime;
    ASSERT_EQ(runtime.downloadTasks.size(), 1u);
    EXPECT_EQ(runtime.downloadTasks[0].status, TaskStatusKind::Failed);
    ASSERT_TRUE(runtime.downloadTasks[0].errorMessage);
    EXPECT_EQ(localize(*runtime.downloadTasks[0].errorMessage, "en-US"),
              "The download was interrupted because the Hub was closed. Please try again.");
    ASSERT_EQ(runtime.lifecycleStates.size(), 1u);
    // A first install cut off ends with its tool failed, so the tool offers Retry.
    EXPECT_EQ(runtime.lifecycleStates[0].status, ToolStatusKind::Failed);
    // Only the tool's kept partial download is left, for the next attempt to continue.
    for (const auto& entry : std::filesystem::directory_iterator(data.path() / "downloads")) {
        EXPECT_EQ(entry.path().filename(), "partial") << entry.path();
    }
    // The partial download is listed under the tool's id, which is how a later attempt finds it.
    EXPECT_EQ(partialDownloadTools(data.path()), std::vector<std::string>{"batch_rename"});
}

}  // namespace
}  // namespace kl
