// Install runs end to end: the real devserver with the demo packages of this build, the libcurl
// client, a worker thread, real signatures and real files; and opening an installed demo tool
// through the host's own launcher.

#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/catalogue_sync.h"
#include "core/install_pipeline.h"
#include "core/install_receipt.h"
#include "core/lifecycle_actions.h"
#include "core/local_state.h"
#include "host/host_commands.h"
#include "host/in_process_bridge.h"
#include "platform/http_curl.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/tool_folders.h"
#include "platform/worker.h"
#include "tests/state/temp_folder.h"
#include "tests/support/devserver_process.h"
#include "tests/support/file_bytes.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fileBytes;

// Fixture for the tests below. One devserver process serves the whole suite, while the loop,
// client, worker, temporary home and hub state are made anew for each test. Requests and runs are
// started first and then driven by running the loop until a callback has set a local variable, so
// nothing posted to the loop happens between two loop calls. Runs report progress as update steps
// that are applied to `state`, which the tests then read.
class InstallHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = test::DevServerProcess::start();
        ASSERT_TRUE(started) << started.error();
        // The static pointer takes ownership through release(), so TearDownTestSuite has to delete
        // it. If the start failed, the assertion above has already returned and `server` stays
        // null.
        server = std::move(started).value().release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    // The catalogue of `channel`, with catalogue faults when given.
    std::vector<ToolManifest> catalogue(std::string_view faults = {},
                                        std::string_view channel = "stable") {
        std::optional<CatalogueFetchResult> result;
        fetchCatalogue(CatalogueSyncPorts{loop, http, loop, random},
                       {server->catalogueUrl(faults, channel), std::string(channel)},
                       [&](CatalogueFetchResult r) { result = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(result && *result);
        // A failed fetch gives an empty list after the failures recorded above, so callers go on
        // to find(), which copes with an empty list.
        return result && *result ? (*result)->manifests : std::vector<ToolManifest>{};
    }

    // Returns a copy, because most callers pass the temporary list straight from catalogue(). An
    // unknown id records a failure and gives a default manifest without ending the test.
    static ToolManifest find(const std::vector<ToolManifest>& tools, std::string_view id) {
        for (const ToolManifest& tool : tools) {
            if (tool.id == id) {
                return tool;
            }
        }
        ADD_FAILURE() << "no tool " << id;
        return {};
    }

    InstallPorts ports() {
        // The last member is the stop check that startInstall fills in; null here means these runs
        // are given none.
        return InstallPorts{loop, http, worker, loop, random, data, {}, nullptr};
    }

    // Runs one install (or update) to its end and answers how it ended.
    RunOutcome install(const ToolManifest& manifest, const std::string& key = demoKey(),
                       TaskKind kind = TaskKind::Install) {
        std::string id = newTaskId(kind, manifest.id, loop, random);
        // The task has to be in `state` under this id before the run starts, since the run's steps
        // change that state and taskOf looks the task up there afterwards.
        state = createDownloadTask(state, manifest, kind, id, loop, random);
        std::optional<RunOutcome> outcome;
        HubSettings settings;
        settings.trustedSignaturePublicKeyPem = key;
        runDownloadTask(ports(), DownloadRun{settings, kind, manifest, id,
                                             [this](RuntimeUpdater step) { state = step(state); },
                                             [&](RunOutcome end) { outcome = end; }});
        EXPECT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
        // A run that never ended counts as Failed, but the expectation above has then already
        // failed, so a test that expects Failed cannot pass through a timeout.
        return outcome.value_or(RunOutcome::Failed);
    }

    // Answers the first entry for the tool. A test that installs the same tool twice without
    // clearing `state` therefore relies on the newer task being found first. The reference points
    // into `state`, so it must not be kept across a loop run or an assignment that replaces the
    // state.
    const DownloadTask& taskOf(std::string_view toolId) const {
        for (const DownloadTask& task : state.downloadTasks) {
            if (task.toolId == toolId) {
                return task;
            }
        }
        throw std::runtime_error("no task");
    }

    Json openAndReport(const ToolManifest& tool);
    ToolActionPorts actionPorts(HttpClient& network);

    // The package bytes the devserver has sent from its files so far.
    std::uint64_t bytesSent() {
        // The count belongs to the shared server process and grows over the whole suite, so only
        // the difference between two readings says anything about one install.
        std::optional<HttpResult> answer;
        HttpHandlers handlers;
        handlers.onDone = [&](HttpResult result) { answer = std::move(result); };
        HttpRequest request;
        request.url = server->url("/_stats");
        http.start(std::move(request), std::move(handlers));
        EXPECT_TRUE(loop.runUntil([&] { return answer.has_value(); }));
        if (!answer || !*answer) {
            ADD_FAILURE() << "no statistics from the devserver";
            return 0;
        }
        // A body that is not JSON becomes an empty object, and a missing field then reads as 0.
        Json stats = parseJson((*answer)->body).valueOr(Json::object());
        return stats.value("fileBytesSent", std::uint64_t{0});
    }

    // Starts a run of a new task for `manifest` through `client` and returns it with the
    // task's id; `outcome` is set when it ends.
    std::pair<std::shared_ptr<RunningDownload>, std::string> startInstall(
        const ToolManifest& manifest, HttpClient& client, std::optional<RunOutcome>& outcome,
        std::function<bool()> stopped = nullptr) {
        std::string id = newTaskId(TaskKind::Install, manifest.id, loop, random);
        state = createDownloadTask(state, manifest, TaskKind::Install, id, loop, random);
        HubSettings settings;
        settings.trustedSignaturePublicKeyPem = demoKey();
        // Differs from ports() only in the client and the stop check. The caller's `client` and
        // `outcome` are held by reference, so both must outlive the transfer unless the caller
        // stops it first.
        InstallPorts through{loop, client, worker, loop, random, data, {}, std::move(stopped)};
        auto running = runDownloadTask(
            through, DownloadRun{settings, TaskKind::Install, manifest, id,
                                 [this](RuntimeUpdater step) { state = step(state); },
                                 [&outcome](RunOutcome end) { outcome = end; }});
        return {running, id};
    }

    static std::string demoKey() { return fileBytes(KL_DEMO_PUBLIC_KEY_FILE); }
    static std::string demoRsaKey() { return fileBytes(KL_DEMO_RSA_PUBLIC_KEY_FILE); }

    static test::DevServerProcess* server;
    // Declared before the client, which holds on to it: members are destroyed in reverse order, so
    // the loop outlives the client.
    ManualLoop loop;
    // A fixed seed makes the sequence of random values the same in each run of a test.
    SeededRandom random{31};
    CurlHttpClient http{loop};
    ThreadWorker worker;
    testing::TempFolder home;
    // Built from `home`, so it must be declared after it. openAndReport hands the same home to the
    // launcher as XDG_DATA_HOME, which is how the launcher reaches the tools that install()
    // placed.
    fs::path data = home.path() / "com.kitelane.hub";
    HubRuntimeState state;
    // What tool actions see as settings. Nothing here changes the defaults, so opening and rolling
    // back run without the demo key that the installs are given.
    HubSettings actionSettings;
    // Pairs of warning text and error, filled by the ports from actionPorts.
    std::vector<std::pair<std::string, std::string>> warnings;
};

test::DevServerProcess* InstallHttp::server = nullptr;

TEST_F(InstallHttp, InstallsEveryDemoToolAtOnce) {
    std::vector<ToolManifest> tools = catalogue();
    // Must hold before the runs start, because the wait below ends at exactly three finished runs.
    ASSERT_EQ(tools.size(), 3u);
    int ended = 0;
    HubSettings settings;
    settings.trustedSignaturePublicKeyPem = demoKey();
    for (const ToolManifest& tool : tools) {
        std::string id = newTaskId(TaskKind::Install, tool.id, loop, random);
        // All tasks are created and started before the loop is driven, so the runs overlap on one
        // client, one worker and one state. Each step is applied to the state as it is at that
        // moment, not to a copy taken at the start, so one run does not wipe out another's
        // progress.
        state = createDownloadTask(state, tool, TaskKind::Install, id, loop, random);
        runDownloadTask(ports(), DownloadRun{settings, TaskKind::Install, tool, id,
                                             [this](RuntimeUpdater step) { state = step(state); },
                                             [&](RunOutcome) { ++ended; }});
    }
    ASSERT_TRUE(loop.runUntil([&] { return ended == 3; }));
    for (const ToolManifest& tool : tools) {
        SCOPED_TRACE(tool.id);
        const DownloadTask& task = taskOf(tool.id);
        EXPECT_EQ(task.status, TaskStatusKind::Completed);
        EXPECT_EQ(task.retryCount, 0);
        EXPECT_EQ(lifecycleStateFor(state.lifecycleStates, tool).installedVersion, tool.version);
        fs::path entry =
            data / "installed-tools" / tool.id / "current" / windowsPackage(tool).entryCommand;
        struct stat info {};
        ASSERT_EQ(::stat(entry.c_str(), &info), 0);
        // The mask drops the file type bits. 0755 lets the owner write and everyone read and
        // execute, and without the execute bits the entry could not be started.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        // A second file beside the entry shows that the package was unpacked as a whole.
        EXPECT_TRUE(fs::exists(entry.parent_path() / "README.txt"));
    }
    // is_empty throws when the folder is missing, so this also requires that the downloads folder
    // itself stays.
    EXPECT_TRUE(fs::is_empty(data / "downloads"));
}

TEST_F(InstallHttp, ErrorAnswersAreRetriedUntilTheThirdAttempt) {
    struct Case {
        std::string faults;
        RunOutcome outcome;
        int retryCount;
    };
    // With two faulty answers the attempts go 404, 404, success: two retries and a completed run.
    // With three they go 503, 503, 503 and the run ends there. The retry count is 2 again, because
    // the first attempt is not a retry and no fourth one follows.
    const Case cases[] = {
        {"package-faults=screenshot-ocr~status=404~times=2~tag=twice", RunOutcome::Completed, 2},
        {"package-faults=screenshot-ocr~status=503~times=3~tag=thrice", RunOutcome::Failed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        // Clears the tasks and logs of the previous case, so that the lookups below find only this
        // one.
        state = {};
        EXPECT_EQ(install(find(catalogue(c.faults), "screenshot-ocr")), c.outcome);
        EXPECT_EQ(taskOf("screenshot-ocr").retryCount, c.retryCount);
    }
    // The state was cleared for each case, so the front log belongs to the last one, which
    // answered 503.
    EXPECT_EQ(state.auditLogs.front().metadata.value_or(Json()).value("error", ""), "HTTP 503");
}

TEST_F(InstallHttp, BrokenBodiesAndBadEntriesStopAtOnce) {
    struct Case {
        std::string faults;
        std::string code;
        std::string zh;
    };
    // A wrong and an empty signature share one error code and differ only in the text shown to the
    // user, so both code and text are compared. A body cut short is a failure of the download
    // itself and has a code of its own.
    const Case cases[] = {
        {"package-faults=batch-rename~cut-body", "download-failed",
         "远程下载或校验流程异常，操作已停止。"},
        {"bad-digest=batch-rename", "sha256-mismatch", "安装包检查未通过，已停止安装。"},
        {"bad-signature=batch-rename", "signature-invalid", "安装包安全检查未通过，已停止安装。"},
        {"empty-signature=batch-rename", "signature-invalid", "安装包安全信息不完整，已停止安装。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        state = {};
        EXPECT_EQ(install(find(catalogue(c.faults), "batch-rename")), RunOutcome::Failed);
        const DownloadTask& task = taskOf("batch-rename");
        // Unlike the error statuses in the test above, these failures are final on the first
        // attempt.
        EXPECT_EQ(task.retryCount, 0);
        EXPECT_EQ(localize(task.errorMessage.value(), kLocaleZhCN), c.zh);
        EXPECT_EQ(state.auditLogs.front().metadata->at("errorCode"), c.code);
        // The checks come before placement, so a rejected package never becomes `current`. The
        // cases share one data folder, so a tool placed by one case would show up in the next as
        // well.
        EXPECT_FALSE(fs::exists(data / "installed-tools" / "batch-rename" / "current"));
    }
}

// The bytes of a download that broke off stay with the tool, and its next attempt asks only
// for the rest, guarded by the validator of the first answer; a server that ignores the range
// or whose file changed in between sends the whole file, and the install still completes
// with the digest over the whole file.
TEST_F(InstallHttp, AnAttemptAfterABrokenOffBodyAsksOnlyForTheRest) {
    struct Case {
        std::string faults;
        bool continues;
    };
    // Each fault applies to one answer only: the first install breaks off and the second gets a
    // whole body or the rest of one.
    const Case cases[] = {
        {"package-faults=screenshot-ocr~cut-body~times=1~tag=rest", true},
        {"package-faults=screenshot-ocr~cut-body~no-ranges~times=1~tag=ignored", false},
        {"package-faults=screenshot-ocr~cut-body~changed~times=1~tag=changed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        state = {};
        ToolManifest tool = find(catalogue(c.faults), "screenshot-ocr");
        const auto size = static_cast<std::uint64_t>(windowsPackage(tool).sizeBytes);
        EXPECT_EQ(install(tool), RunOutcome::Failed);
        std::optional<PartialDownload> kept = readPartialDownload(data, tool.id);
        ASSERT_TRUE(kept) << "the bytes that came are not kept";
        EXPECT_GT(kept->bytes, 0u);
        EXPECT_LT(kept->bytes, size);
        // Without a stored validator the next attempt could not tell whether the file on the
        // server is still the one the kept bytes came from.
        EXPECT_FALSE(kept->info.etag.empty());

        const std::uint64_t before = bytesSent();
        EXPECT_EQ(install(tool), RunOutcome::Completed);
        // For a package of 1000 bytes with 400 kept, a continued download sends 600 more, while an
        // ignored range or a changed file sends all 1000.
        EXPECT_EQ(bytesSent() - before, c.continues ? size - kept->bytes : size);
        EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Completed);
        // The next case uses the same data folder, so bytes left behind here would be picked up by
        // its first install too.
        EXPECT_FALSE(readPartialDownload(data, tool.id)) << "the kept bytes outlived the task";
        EXPECT_TRUE(fs::exists(data / "installed-tools" / tool.id / "current"));
    }
}

// A paused download keeps its bytes and holds no transfer; resumed, it fetches the rest. A
// download cut off by closing the hub (the client goes with it) is continued the same way by
// the first attempt after the restart.
TEST_F(InstallHttp, PausedAndClosedDownloadsContinueWhereTheyStopped) {
    for (const bool closeTheHub : {false, true}) {
        SCOPED_TRACE(closeTheHub ? "closed" : "paused");
        state = {};
        ToolManifest tool = find(
            catalogue(std::string("package-faults=screenshot-ocr~slow-body=4000~times=1~tag=") +
                      (closeTheHub ? "closed" : "paused")),
            "screenshot-ocr");
        const auto size = static_cast<std::uint64_t>(windowsPackage(tool).sizeBytes);
        std::optional<RunOutcome> first;
        bool closed = false;
        // The run gets a client of its own, so that destroying it ends this transfer and leaves
        // the fixture's `http` usable for the statistics and the second run.
        auto client = std::make_unique<CurlHttpClient>(loop);
        auto [running, taskId] = startInstall(tool, *client, first, [&] { return closed; });
        // Waits for the first bytes to be counted, so that the interruption falls inside the body
        // and there is something to keep.
        ASSERT_TRUE(loop.runUntil([&] { return taskOf(tool.id).downloadedBytes > 0; }));
        if (closeTheHub) {
            // Set before the client goes, so that whatever the run still does while its transfer
            // is torn down already finds the stop check true.
            closed = true;
            client.reset();
            // What the next start makes of a task that was running.
            state = endInterruptedTasks(state, loop);
            EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Failed);
            // The server sees the connection gone only at its next piece of the slow body
            // (every 100 ms); a piece it writes before then still counts as sent, so the
            // count is read once it has stopped.
            loop.runUntil([] { return false; }, 300ms);
        } else {
            ASSERT_TRUE(running->pause());
            // No loop run lies between pause() and this check, so the outcome must be reported
            // from within pause() itself.
            EXPECT_EQ(first, RunOutcome::Paused);
            EXPECT_FALSE(running->pause()) << "a run pauses once";
            EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Paused);
            EXPECT_GT(taskOf(tool.id).downloadedBytes, 0);
            // Nothing of the stopped transfer arrives any more.
            loop.runUntil([] { return false; }, 300ms);
            EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Paused);
        }
        std::optional<PartialDownload> kept = readPartialDownload(data, tool.id);
        ASSERT_TRUE(kept);
        EXPECT_GT(kept->bytes, 0u);
        EXPECT_LT(kept->bytes, size);

        const std::uint64_t before = bytesSent();
        std::optional<RunOutcome> second;
        // The two ways differ in the task: after a restart a new task with a new id picks up the
        // bytes kept for the tool, while a resumed one goes back to Queued and runs under its old
        // id.
        if (closeTheHub) {
            startInstall(tool, http, second);
        } else {
            state = resumeDownloadTask(state, tool, taskId, loop, random);
            EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Queued);
            HubSettings settings;
            settings.trustedSignaturePublicKeyPem = demoKey();
            runDownloadTask(ports(),
                            DownloadRun{settings, TaskKind::Install, tool, taskId,
                                        [this](RuntimeUpdater step) { state = step(state); },
                                        [&second](RunOutcome end) { second = end; }});
        }
        ASSERT_TRUE(loop.runUntil([&] { return second.has_value(); }));
        EXPECT_EQ(second, RunOutcome::Completed);
        EXPECT_EQ(bytesSent() - before, size - kept->bytes);
        EXPECT_EQ(taskOf(tool.id).status, TaskStatusKind::Completed);
    }
}

TEST_F(InstallHttp, BetaPackageIsSignedWithRsaPss) {
    ToolManifest beta = find(catalogue({}, "beta"), "receipt-parser");
    // Checked first, because the failure expected next shows a mismatch of key and algorithm only
    // if this package really uses RSA-PSS.
    EXPECT_EQ(windowsPackage(beta).signatureAlgorithm, SignatureAlgorithm::RsaPssSha256);
    EXPECT_EQ(install(beta, demoKey()), RunOutcome::Failed);  // the Ed25519 key cannot check it
    state = {};
    // The same manifest completes once the key fits, so the failure before came from the key and
    // not from the package.
    EXPECT_EQ(install(beta, demoRsaKey()), RunOutcome::Completed);
    EXPECT_TRUE(
        fs::exists(data / "installed-tools" / "receipt-parser" / "current" / "receipt-parser.exe"));
}

// The dispatcher's ports over this fixture's state and folders, with `network` as the HTTP
// client; warnings go to `warnings`.
ToolActionPorts InstallHttp::actionPorts(HttpClient& network) {
    // The callbacks below capture `this`, so the returned ports must not outlive the fixture.
    // `host` is left for the caller to set, as openAndReport does.
    InstallPorts install{loop, network, worker, loop, random, data, {}, nullptr};
    ToolActionPorts ports{install};
    ports.warn = [this](std::string_view text, std::string_view error) {
        warnings.emplace_back(text, error);
    };
    // Hands out a reference to the member, so each call sees the state after the latest step and
    // not a snapshot from when the ports were made.
    ports.runtime = [this]() -> const HubRuntimeState& { return state; };
    ports.settings = [this]() -> const HubSettings& { return actionSettings; };
    ports.updateRuntime = [this](RuntimeUpdater step) { state = step(state); };
    ports.navigate = [](std::string_view) {};
    ports.selectTool = [](std::string_view) {};
    // Delayed work goes onto the manual loop and so runs only while a test drives it.
    ports.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        loop.runAfter(delay, std::move(task));
    };
    ports.readReceipt = [this](std::string_view toolId) {
        return readInstallReceipt(data, toolId);
    };
    return ports;
}

// Opens `tool` (as the catalogue describes it now) through the host's own launcher and
// answers what the started demo program reported: its executable and arguments. The program
// reports once its window is up.
Json InstallHttp::openAndReport(const ToolManifest& tool) {
    fs::path report = home.path() / "report.json";
    // A test may open a tool several times, and a report left from an earlier start would end the
    // wait below at once with old contents.
    fs::remove(report);
    ::setenv("KITELANE_DEMO_REPORT", report.c_str(), 1);
    ::setenv("KITELANE_DEMO_CLOSE_AFTER_REPORT", "1", 1);
    // The launcher takes its folders from this fixed environment. The two report variables are set
    // in the test process itself, from where the started program inherits them.
    host::InProcessHostBridge bridge(
        loop, host::HostCommands(host::fixedEnvironment(
                  {{"XDG_DATA_HOME", home.path().string()}, {"HOME", home.path().string()}})));
    ToolActionPorts ports = actionPorts(http);
    ports.host = &bridge;
    runToolAction(ToolActionKind::Open, tool, ports);
    // The report variables have to stay set until the program has been started, so they are
    // removed only after the status has left Launching. This waits only if the status is already
    // Launching when runToolAction returns.
    EXPECT_TRUE(loop.runUntil([&] {
        return lifecycleStateFor(state.lifecycleStates, tool).status != ToolStatusKind::Launching;
    }));
    ::unsetenv("KITELANE_DEMO_REPORT");
    ::unsetenv("KITELANE_DEMO_CLOSE_AFTER_REPORT");
    // The streamed text is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(warnings.empty()) << warnings.front().second;
    EXPECT_EQ(lifecycleStateFor(state.lifecycleStates, tool).status, ToolStatusKind::Running);

    // Another process writes the report in real time, so this polls against the steady clock. The
    // predicate that is never true turns each loop run into a 20 ms wait that still serves the
    // hub's own work.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
        loop.runUntil([] { return false; }, 20ms);
    }
    EXPECT_TRUE(fs::exists(report)) << "the demo program wrote no report";
    return parseJson(fileBytes(report)).valueOr(Json());
}

// Opening an installed tool starts the real demo program from its tool folder with its
// launch arguments.
TEST_F(InstallHttp, OpenStartsTheInstalledDemoProgramWithItsArguments) {
    // The demo program reports only once its window is up, so without a display no report would
    // come.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "this test needs a display (run it through scripts/with-test-session.sh)";
    ToolManifest tool = find(catalogue(), "receipt-parser");
    ASSERT_EQ(install(tool), RunOutcome::Completed);
    Json received = openAndReport(tool);
    EXPECT_EQ(received["tool"], "receipt-parser");
    EXPECT_EQ(received["version"], "0.9.3");
    EXPECT_EQ(received["args"], Json::array({"--locale", "zh-CN"}));
    // canonical() resolves links in the temporary path, so both sides compare as real paths, and
    // it throws when the file does not exist.
    EXPECT_EQ(fs::path(received["executable"].get<std::string>()),
              fs::canonical(data / "installed-tools" / "receipt-parser" / "current" /
                            "receipt-parser.exe"));
}

// The install writes a receipt of what was verified, and opening follows the receipt: a
// later catalogue that points the tool at another tool's signed package, or changes its
// entry command and arguments, does not change what starts.
TEST_F(InstallHttp, ALaterCatalogueCannotChangeWhatAnInstalledToolStarts) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "this test needs a display (run it through scripts/with-test-session.sh)";
    ToolManifest tool = find(catalogue(), "receipt-parser");
    ASSERT_EQ(install(tool), RunOutcome::Completed);

    Result<std::optional<InstallReceipt>, std::string> read =
        readInstallReceipt(data, "receipt-parser");
    // Two levels have to be told apart: the outer result fails when reading went wrong, the inner
    // optional is empty when the tool has no receipt.
    ASSERT_TRUE(read && *read) << (read ? "no receipt" : read.error());
    const InstallReceipt& receipt = **read;
    EXPECT_EQ(receipt.version, "0.9.3");
    EXPECT_EQ(receipt.entryCommand, "receipt-parser.exe");
    EXPECT_EQ(receipt.launchArgs, (std::vector<std::string>{"--locale", "zh-CN"}));
    EXPECT_EQ(receipt.packageSha256, windowsPackage(tool).sha256);
    // The receipt names the signer by the fingerprint of the key the install was given, not by the
    // key itself.
    EXPECT_EQ(receipt.signerKeySha256, publicKeyFingerprint(demoKey()).value());
    EXPECT_FALSE(receipt.verifiedAt.empty());

    // The first change alters the entry command and arguments for the same tool, the second
    // replaces the package behind the tool id.
    const std::string changes[] = {
        "entry-command=receipt-parser~batch-rename.exe~--wipe",
        "swap-package=receipt-parser~batch-rename",
    };
    for (const std::string& faults : changes) {
        SCOPED_TRACE(faults);
        ToolManifest changed = find(catalogue(faults), "receipt-parser");
        // Makes sure the change reached the manifest; with an unchanged catalogue the checks below
        // would pass without showing anything.
        ASSERT_NE(windowsPackage(changed).entryCommand, "receipt-parser.exe");
        Json received = openAndReport(changed);
        EXPECT_EQ(received["tool"], "receipt-parser");
        EXPECT_EQ(received["args"], Json::array({"--locale", "zh-CN"}));
        EXPECT_EQ(fs::path(received["executable"].get<std::string>()),
                  fs::canonical(data / "installed-tools" / "receipt-parser" / "current" /
                                "receipt-parser.exe"));
    }
}

// Counts the requests it is asked to send and answers none of them.
class CountingOffline final : public HttpClient {
public:
    explicit CountingOffline(Loop& loop) : m_loop(loop) {}
    // Doubles as the id handed out by start(), so ids begin at 1 and do not repeat.
    int requests = 0;
    HttpRequestId start(HttpRequest, HttpHandlers handlers) override {
        ++requests;
        // The failure is posted instead of delivered inside start(), so the caller holds the
        // request id before its handler runs.
        m_loop.post([done = std::move(handlers.onDone)] {
            done(fail(HttpError{HttpErrorKind::NoResponse, "offline", 0}));
        });
        return requests;
    }
    void cancel(HttpRequestId) override {}

private:
    Loop& m_loop;
};

// An update from a server, then the server gone: the rollback and the launch of the old
// version need nothing from the network.
TEST_F(InstallHttp, AnUpdateRolledBackOpensTheOldVersionWithoutTheNetwork) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "this test needs a display (run it through scripts/with-test-session.sh)";
    // This test stops its server halfway, which the shared one must survive for the other tests.
    auto own = test::DevServerProcess::start();
    ASSERT_TRUE(own) << own.error();
    // catalogue() reads the static pointer, so it is exchanged for the two fetches and put back
    // before the first assertion that could leave the test. `own` keeps ownership throughout; if
    // the pointer stayed exchanged, the suite's teardown would delete a server it does not own.
    test::DevServerProcess* shared = std::exchange(server, own->get());
    ToolManifest older = find(catalogue("offer-version=screenshot-ocr~1.1.0"), "screenshot-ocr");
    ToolManifest newer = find(catalogue(), "screenshot-ocr");
    server = shared;
    ASSERT_EQ(older.version, "1.1.0");
    ASSERT_EQ(newer.version, "1.2.0");
    ASSERT_EQ(install(older), RunOutcome::Completed);
    ASSERT_EQ(install(newer, demoKey(), TaskKind::Update), RunOutcome::Completed);
    std::optional<KeptVersion> kept = readKeptVersion(data, "screenshot-ocr");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->receipt.version, "1.1.0");
    EXPECT_EQ(kept->receipt.packageSha256, windowsPackage(older).sha256);
    EXPECT_GT(kept->bytes, 0u);

    (*own)->stop();  // no network from here on
    CountingOffline offline(loop);
    ToolActionPorts ports = actionPorts(offline);
    // Empty until the receipt callback has run. A removed receipt is stored as an empty string, so
    // the wait ends in that case too and the comparison then fails.
    std::optional<std::string> receiptVersion;
    ports.receiptChanged = [&](const std::string&, const std::optional<InstallReceipt>& r) {
        receiptVersion = r ? r->version : "";
    };
    // The manifest passed is the newer one, as the catalogue would still offer it; the version to
    // return to comes from the folder kept by the update.
    runToolAction(ToolActionKind::RollBack, newer, ports);
    ASSERT_TRUE(loop.runUntil([&] { return receiptVersion.has_value(); }));
    EXPECT_EQ(receiptVersion, "1.1.0");
    EXPECT_EQ(offline.requests, 0);
    EXPECT_TRUE(warnings.empty());
    ToolLifecycleState lifecycle = lifecycleStateFor(state.lifecycleStates, newer);
    EXPECT_EQ(lifecycle.installedVersion, "1.1.0");
    // The manifest offers 1.2.0 and 1.1.0 is installed again, so the tool counts as updatable once
    // more.
    EXPECT_EQ(lifecycle.status, ToolStatusKind::UpdateAvailable)
        << "the catalogue's 1.2.0 is offered again";
    EXPECT_EQ(localize(state.auditLogs.front().message, kLocaleEnUS),
              "Screenshot OCR rolled back to 1.1.0");
    // The rollback used up the kept version, and the newer one is not kept in its place.
    EXPECT_FALSE(readKeptVersion(data, "screenshot-ocr"));

    Json received = openAndReport(newer);
    EXPECT_EQ(received["tool"], "screenshot-ocr");
    EXPECT_EQ(received["version"], "1.1.0");
    EXPECT_EQ(offline.requests, 0);
}

}  // namespace
}  // namespace kl
