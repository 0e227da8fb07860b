// Tool lifecycle actions: the action sets and status groupings, the launch and uninstall
// steps, and the dispatcher with a fake host, a scripted network and the virtual clock.

#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "core/catalogue_sync.h"
#include "core/lifecycle_actions.h"
#include "platform/crypto.h"
#include "platform/host_bridge.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/core/test_manifests.h"
#include "tests/install/scripted_http.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAnswer;
using testing::ScriptedHttpClient;
using testing::TempFolder;

// Strings such as "batch_rename.exe", "--hub" and "Batch Rename" in later expectations come from
// the JSON behind this manifest, so a change to that JSON breaks tests far from here. The version
// is the part that tests vary.
ToolManifest tool(const std::string& version = "1.2.0") {
    return manifestFromJson(testing::validManifestJson("batch_rename", version)).value();
}

// Builds the state through the same upsert the product code uses, starting from an empty list, so
// the result holds one lifecycle entry and no logs, sessions or tasks. Tests that count log
// entries rely on that empty start. The default installed version equals the default manifest
// version, so no update is implied unless a test passes other values.
HubRuntimeState withStatus(ToolStatusKind status, std::optional<std::string> installed = "1.2.0",
                           const ToolManifest& manifest = tool()) {
    LifecyclePatch patch;
    patch.status = ToolStatus(status);
    // A missing version is sent as an explicit clear, not as a patch field left unset, so the
    // entry says plainly that nothing is installed.
    patch.installedVersion =
        installed ? OptionalPatch<std::string>(*installed) : OptionalPatch<std::string>(kClear);
    HubRuntimeState state;
    state.lifecycleStates = upsertLifecycleState({}, manifest, patch);
    return state;
}

// Looks the entry up by manifest, so a test that works with its own manifest should pass it here
// too.
ToolStatus statusIn(const HubRuntimeState& state, const ToolManifest& manifest = tool()) {
    return lifecycleStateFor(state.lifecycleStates, manifest).status;
}

// ---------------------------------------------------------------------------------------
// Action sets and groupings

std::string describe(const std::vector<ToolAction>& actions) {
    // Flattens a set into one string, so a single comparison covers order, kind, label and
    // variant. Every action ends with a space, the last one included, which is why the expected
    // strings below end with one.
    std::string text;
    for (const ToolAction& action : actions) {
        text += std::string(enumText(action.kind)) + ":" + std::string(action.label) + ":" +
                std::string(enumText(action.variant)) + " ";
    }
    return text;
}

// Kind and label can differ: a failed tool gets the install action with the label "retry". A
// status text the hub does not know still yields a usable set, the same one as for "available".
TEST(ToolActions, EachStatusOffersItsSetInOrder) {
    struct Case {
        std::string status;
        std::string actions;
    };
    const Case cases[] = {
        {"installed", "open:open:primary uninstall:uninstall:danger "},
        {"running", "open:open:primary uninstall:uninstall:danger "},
        {"updateAvailable",
         "update:update:primary open:open:secondary uninstall:uninstall:danger "},
        {"downloading", "viewDownloads:viewDownloads:primary "},
        {"launching", "viewActivity:viewActivity:primary "},
        {"uninstalling", "viewActivity:viewActivity:primary "},
        {"failed", "install:retry:primary "},
        {"available", "install:install:primary "},
        {"notInstalled", "install:install:primary "},
        {"somethingNew", "install:install:primary "},
    };
    for (const Case& c : cases) {
        // The status goes through fromText, as a stored or received text would, so the unknown
        // value is covered by the same loop as the known ones.
        EXPECT_EQ(describe(toolActionsFor(ToolStatus::fromText(c.status))), c.actions) << c.status;
    }
}

// Three separate groupings are checked per status because they do not follow from each other.
// "launching" has the busy tone yet counts as installed, while "downloading" and "uninstalling"
// are busy and do not.
TEST(StatusGroupings, ToneInstalledGroupAndFilter) {
    struct Case {
        std::string status;
        std::string tone;
        bool installedGroup;
        // Filters "all", "installed", "updateAvailable", "available" in this order.
        std::array<bool, 4> passes;
    };
    // The unknown status shows that tone and filter differ: "somethingNew" gets the "available"
    // tone but does not pass the "available" filter, so it appears under "all" and nowhere else
    // among these four. "notInstalled" passes that filter although its text is different.
    const Case cases[] = {
        {"installed", "installed", true, {true, true, false, false}},
        {"running", "installed", true, {true, true, false, false}},
        {"launching", "busy", true, {true, true, false, false}},
        {"updateAvailable", "update", true, {true, true, true, false}},
        {"downloading", "busy", false, {true, false, false, false}},
        {"uninstalling", "busy", false, {true, false, false, false}},
        {"failed", "failed", false, {true, false, false, false}},
        {"available", "available", false, {true, false, false, true}},
        {"notInstalled", "available", false, {true, false, false, true}},
        {"somethingNew", "available", false, {true, false, false, false}},
    };
    // The order must match the passes array, since both are read with the same index.
    const std::array<std::string, 4> filters = {"all", "installed", "updateAvailable", "available"};
    for (const Case& c : cases) {
        ToolStatus status = ToolStatus::fromText(c.status);
        EXPECT_EQ(enumText(statusToneFor(status)), c.tone) << c.status;
        EXPECT_EQ(isInstalledGroup(status), c.installedGroup) << c.status;
        for (std::size_t i = 0; i < filters.size(); ++i) {
            EXPECT_EQ(matchesStatusFilter(status, filters[i]), c.passes[i])
                << c.status << " with filter " << filters[i];
        }
    }
    // Any other filter value passes only its own status.
    EXPECT_TRUE(matchesStatusFilter(ToolStatus::fromText("failed"), "failed"));
    EXPECT_FALSE(matchesStatusFilter(ToolStatus::fromText("running"), "failed"));
}

// ---------------------------------------------------------------------------------------
// Launch and uninstall steps

TEST(LaunchSteps, BeginRefusesBusyAndUninstalledToolsWithoutAnEntry) {
    // The manual loop also serves as the clock, and the random source has a fixed seed, so session
    // ids and times are the same on each run.
    ManualLoop loop;
    SeededRandom random(1);
    ToolManifest manifest = tool();
    LaunchSession session = newLaunchSession(manifest, loop, random);
    EXPECT_EQ(session.entryCommand, "batch_rename.exe");
    EXPECT_EQ(session.launchArgs, std::vector<std::string>{"--hub"});
    EXPECT_EQ(session.status, "launching");

    // The whole state is compared, so a refusal may leave no trace: no status change, no session
    // and no log entry.
    for (ToolStatusKind refused :
         {ToolStatusKind::Available, ToolStatusKind::NotInstalled, ToolStatusKind::Downloading,
          ToolStatusKind::Launching, ToolStatusKind::Uninstalling}) {
        HubRuntimeState state = withStatus(refused);
        EXPECT_EQ(beginLaunch(state, manifest, session, loop, random), state) << enumText(refused);
    }
    // Failed is accepted here although the action set for a failed tool offers just the retry. The
    // step has its own rule and does not depend on what the buttons show.
    for (ToolStatusKind accepted : {ToolStatusKind::Installed, ToolStatusKind::Running,
                                    ToolStatusKind::UpdateAvailable, ToolStatusKind::Failed}) {
        HubRuntimeState next = beginLaunch(withStatus(accepted), manifest, session, loop, random);
        EXPECT_EQ(statusIn(next), ToolStatusKind::Launching) << enumText(accepted);
        // Stops the test before the index below, which would be out of range on an empty log.
        ASSERT_EQ(next.auditLogs.size(), 1u);
        EXPECT_EQ(localize(next.auditLogs[0].message, kLocaleZhCN), "批量重命名 正在打开");
        EXPECT_EQ(next.launchSessions, std::vector<LaunchSession>{session});
    }
}

// Sessions are kept newest first. Two full launches of the same tool leave two records, and the
// second completion must change the front one without touching the older one.
TEST(LaunchSteps, CompleteMarksTheNewestLaunchingSessionRunning) {
    ManualLoop loop;
    SeededRandom random(2);
    ToolManifest manifest = tool();
    HubRuntimeState state = withStatus(ToolStatusKind::Installed);
    LaunchSession first = newLaunchSession(manifest, loop, random);
    state = beginLaunch(state, manifest, first, loop, random);
    state = completeLaunch(state, manifest, loop, random);
    // The first launch completes at 11:37:04 on the virtual clock. These five seconds give the
    // second one 11:37:09, so the two heartbeats can be told apart.
    loop.advance(5s);
    LaunchSession second = newLaunchSession(manifest, loop, random);
    // The tool is Running at this point, and opening it again is allowed; it goes through
    // Launching once more.
    state = beginLaunch(state, manifest, second, loop, random);
    state = completeLaunch(state, manifest, loop, random);

    ASSERT_EQ(state.launchSessions.size(), 2u);
    EXPECT_EQ(state.launchSessions[0].id, second.id);
    EXPECT_EQ(state.launchSessions[0].status, "running");
    EXPECT_EQ(state.launchSessions[0].lastHeartbeatAt, "2026-06-08T11:37:09.000Z");
    // The older session keeps its first heartbeat. If completion updated all sessions of the tool,
    // this would read 11:37:09 as well.
    EXPECT_EQ(state.launchSessions[1].lastHeartbeatAt, "2026-06-08T11:37:04.000Z");
    ToolLifecycleState lifecycle = lifecycleStateFor(state.lifecycleStates, manifest);
    EXPECT_EQ(lifecycle.status, ToolStatusKind::Running);
    EXPECT_EQ(lifecycle.lastStartedAt, "2026-06-08T11:37:09.000Z");
    EXPECT_EQ(localize(state.auditLogs[0].message, kLocaleEnUS), "Batch Rename opened");

    // Not launching any more: nothing to complete.
    EXPECT_EQ(completeLaunch(state, manifest, loop, random), state);
}

// The session list is capped at twenty. Of 21 launches, with ids[0] to ids[20], the oldest is
// dropped, so the front is ids[20] and the back is ids[1].
TEST(LaunchSteps, TwentyOneLaunchesKeepTheTwentyNewestSessions) {
    ManualLoop loop;
    SeededRandom random(3);
    ToolManifest manifest = tool();
    HubRuntimeState state = withStatus(ToolStatusKind::Installed);
    std::vector<std::string> ids;
    for (int i = 0; i < 21; ++i) {
        LaunchSession session = newLaunchSession(manifest, loop, random);
        ids.push_back(session.id);
        // Each launch has to complete before the next begins, because a tool that is still
        // Launching is refused and would add no session.
        state = completeLaunch(beginLaunch(state, manifest, session, loop, random), manifest, loop,
                               random);
    }
    ASSERT_EQ(state.launchSessions.size(), 20u);
    EXPECT_EQ(state.launchSessions.front().id, ids.back());
    EXPECT_EQ(state.launchSessions.back().id, ids[1]);
}

// The locale argument picks the tool name once, and that name is then placed in both translations.
// A message made for "en-US" therefore reads "Batch Rename" even in its Chinese text, and one made
// for "zh-CN" has the Chinese name in its English text.
TEST(LaunchSteps, FailureReturnsToInstalledOrAvailableAndNamesTheToolInOneLanguage) {
    ManualLoop loop;
    SeededRandom random(4);
    ToolManifest manifest = tool();
    LocalizedText english = launchFailedMessage(manifest, "en-US");
    EXPECT_EQ(localize(english, kLocaleZhCN), "Batch Rename 启动失败，请确认工具包已安装。");
    EXPECT_EQ(localize(english, kLocaleEnUS),
              "Batch Rename launch failed. Check that the tool package is installed.");
    EXPECT_EQ(localize(launchFailedMessage(manifest, "zh-CN"), kLocaleEnUS),
              "批量重命名 launch failed. Check that the tool package is installed.");

    // The earlier status is not remembered across a launch. UpdateAvailable becomes Launching and,
    // on failure, Installed, because an installed version is present.
    HubRuntimeState update = withStatus(ToolStatusKind::UpdateAvailable);
    LaunchSession session = newLaunchSession(manifest, loop, random);
    HubRuntimeState failed = failLaunch(beginLaunch(update, manifest, session, loop, random),
                                        manifest, english, loop, random);
    EXPECT_EQ(statusIn(failed), ToolStatusKind::Installed);
    // Failing a launch changes the lifecycle entry and the log but leaves the session record as it
    // was when the launch began.
    EXPECT_EQ(failed.launchSessions[0].status, "launching");
    EXPECT_EQ(failed.auditLogs[0].level, LogLevel::Error);
    EXPECT_EQ(failed.auditLogs[0].category, LogCategoryKind::Launch);

    // Without an installed version the fallback is Available. The step is called here without a
    // begun launch, which shows that the result depends on the installed version and not on a
    // prior Launching status.
    HubRuntimeState never = withStatus(ToolStatusKind::Failed, std::nullopt);
    EXPECT_EQ(statusIn(failLaunch(never, manifest, english, loop, random)),
              ToolStatusKind::Available);
}

// Uninstalling is two steps with a delay between them in the dispatcher, so the second step must
// check that the first one still holds. That is what lets a sync in between cancel it.
TEST(UninstallSteps, CompleteOnlyWhileUninstalling) {
    ManualLoop loop;
    SeededRandom random(5);
    ToolManifest older = tool("1.0.0");
    HubRuntimeState state = withStatus(ToolStatusKind::Running, "1.0.0", older);
    // Written straight into the entry to give the uninstall something to preserve: the last start
    // time is expected to survive, while the installed version is cleared.
    state.lifecycleStates[0].lastStartedAt = "2026-06-01T00:00:00.000Z";
    HubRuntimeState started = beginUninstall(state, older, loop, random);
    EXPECT_EQ(statusIn(started, older), ToolStatusKind::Uninstalling);

    // The catalogue may move on while the uninstall runs. The latest version is taken from the
    // manifest given to the completing step, so 2.0.0 is expected and not the 1.0.0 that was being
    // removed.
    ToolManifest catalogue = tool("2.0.0");
    HubRuntimeState done = completeUninstall(started, catalogue, loop, random);
    ToolLifecycleState lifecycle = lifecycleStateFor(done.lifecycleStates, catalogue);
    EXPECT_EQ(lifecycle.status, ToolStatusKind::Available);
    EXPECT_FALSE(lifecycle.installedVersion);
    EXPECT_EQ(lifecycle.latestVersion, "2.0.0");
    EXPECT_EQ(lifecycle.lastStartedAt, "2026-06-01T00:00:00.000Z");
    EXPECT_EQ(localize(done.auditLogs[0].message, kLocaleEnUS), "Batch Rename uninstalled");

    for (ToolStatusKind refused : {ToolStatusKind::Available, ToolStatusKind::Downloading,
                                   ToolStatusKind::Failed, ToolStatusKind::Launching}) {
        HubRuntimeState other = withStatus(refused);
        // The same states are given to both steps. Neither may begin from them, and a completion
        // that arrives without a begun uninstall must also return the state unchanged.
        EXPECT_EQ(beginUninstall(other, older, loop, random), other) << enumText(refused);
        EXPECT_EQ(completeUninstall(other, older, loop, random), other) << enumText(refused);
    }
}

// ---------------------------------------------------------------------------------------
// Going back to the kept version

TEST(RollbackSteps, TheOldVersionIsInstalledAndTheCatalogueVersionOfferedAgain) {
    ManualLoop loop;
    SeededRandom random(5);
    const ToolManifest catalogue = tool("1.2.0");
    struct Case {
        ToolStatusKind before;
        std::string version;
        ToolStatusKind after;
    };
    // The resulting status compares the version gone back to with the catalogue's 1.2.0. With
    // 1.0.0 they differ, so the update is offered; with 1.2.0 they match, so the tool is plainly
    // Installed.
    const Case cases[] = {
        {ToolStatusKind::Installed, "1.0.0", ToolStatusKind::UpdateAvailable},
        {ToolStatusKind::Running, "1.0.0", ToolStatusKind::UpdateAvailable},
        {ToolStatusKind::UpdateAvailable, "1.0.0", ToolStatusKind::UpdateAvailable},
        // The catalogue went back to the kept version meanwhile: nothing to offer.
        {ToolStatusKind::Installed, "1.2.0", ToolStatusKind::Installed},
        // A flow that owns the status now keeps it; the installed version follows the files.
        {ToolStatusKind::Uninstalling, "1.0.0", ToolStatusKind::Uninstalling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enumText(c.before)) + " → " + c.version);
        // The version before the rollback is 1.3.0, different from both the catalogue version and
        // the kept ones, so the "fromVersion" metadata below can come from nowhere but the old
        // state.
        HubRuntimeState state = withStatus(c.before, "1.3.0", catalogue);
        HubRuntimeState done = completeRollback(state, catalogue, c.version, loop, random);
        ToolLifecycleState lifecycle = lifecycleStateFor(done.lifecycleStates, catalogue);
        EXPECT_EQ(lifecycle.status, c.after);
        EXPECT_EQ(lifecycle.installedVersion, c.version);
        EXPECT_EQ(lifecycle.latestVersion, "1.2.0");
        // The kept version is recorded with both package checks as passed, also in the case where
        // another flow owns the status.
        EXPECT_EQ(lifecycle.security.sha256, CheckState::Passed);
        EXPECT_EQ(lifecycle.security.signature, CheckState::Passed);
        ASSERT_EQ(done.auditLogs.size(), 1u);
        const AuditLogEntry& entry = done.auditLogs[0];
        EXPECT_EQ(localize(entry.message, kLocaleZhCN), "批量重命名 已回退到 " + c.version);
        EXPECT_EQ(localize(entry.message, kLocaleEnUS), "Batch Rename rolled back to " + c.version);
        EXPECT_EQ(entry.category, LogCategoryKind::Update);
        EXPECT_EQ(entry.level, LogLevel::Info);
        EXPECT_EQ(entry.metadata, (Json{{"version", c.version}, {"fromVersion", "1.3.0"}}));
    }
}

// The error text goes into the metadata and stays out of the message, so the user reads a fixed
// sentence in either language. Lifecycle states are compared as a whole list to show that version
// and status are untouched.
TEST(RollbackSteps, FailureIsLoggedAndChangesNothingElse) {
    ManualLoop loop;
    SeededRandom random(5);
    HubRuntimeState state = withStatus(ToolStatusKind::Installed);
    HubRuntimeState failed = failRollback(state, tool(), "cannot rename", loop, random);
    EXPECT_EQ(failed.lifecycleStates, state.lifecycleStates);
    ASSERT_EQ(failed.auditLogs.size(), 1u);
    EXPECT_EQ(failed.auditLogs[0].level, LogLevel::Error);
    EXPECT_EQ(localize(failed.auditLogs[0].message, kLocaleEnUS),
              "Batch Rename could not go back to the kept version; the current version stays.");
    EXPECT_EQ(localize(failed.auditLogs[0].message, kLocaleZhCN),
              "批量重命名 版本回退失败，当前版本保持不变。");
    EXPECT_EQ(failed.auditLogs[0].metadata, (Json{{"error", "cannot rename"}}));
}

// Status alone does not decide this. The loops cover the status rule, and the last part covers an
// active task for a tool whose status looks idle.
TEST(RollbackSteps, OnlyAnIdleInstalledToolMayGoBack) {
    for (ToolStatusKind status :
         {ToolStatusKind::Installed, ToolStatusKind::Running, ToolStatusKind::UpdateAvailable}) {
        EXPECT_TRUE(canRollBack(withStatus(status), tool())) << enumText(status);
    }
    for (ToolStatusKind status :
         {ToolStatusKind::Available, ToolStatusKind::Downloading, ToolStatusKind::Launching,
          ToolStatusKind::Uninstalling, ToolStatusKind::Failed}) {
        EXPECT_FALSE(canRollBack(withStatus(status), tool())) << enumText(status);
    }
    // An update task still running for the tool (its status was reset by a sync).
    ManualLoop loop;
    SeededRandom random(5);
    HubRuntimeState busy = createDownloadTask(withStatus(ToolStatusKind::Installed), tool(),
                                              TaskKind::Update, "task-1", loop, random);
    // Replaces just the lifecycle list and keeps the task, so the refusal that follows can come
    // from nothing but the task list.
    busy.lifecycleStates = withStatus(ToolStatusKind::Installed).lifecycleStates;
    EXPECT_FALSE(canRollBack(busy, tool()));
}

// ---------------------------------------------------------------------------------------
// The dispatcher

class LaunchHost final : public HostBridge {
public:
    // Holds the loop by reference, so the loop has to outlive the host. Rig ensures this by
    // declaring the loop first.
    explicit LaunchHost(Loop& loop) : m_loop(loop) {}
    // Filled when a call arrives, even if its answer is held or is a failure, so a test can check
    // what was asked before anything is answered.
    std::vector<std::pair<std::string, Json>> calls;
    // When set, calls are answered with this error. It is read at the time of the call, so
    // changing it later does not affect an answer already held.
    std::optional<std::string> failure;
    // Keeps answers back until release(), which lets a test change state or settings while a
    // request is under way.
    bool hold = false;
    std::deque<std::function<void()>> held;

    // The answer is never delivered inside the call itself. It goes through the loop, so the
    // caller finishes its own step first, as with a real asynchronous host.
    void call(std::string name, Json args, std::function<void(Reply)> done) override {
        calls.emplace_back(name, args);
        Reply reply =
            failure ? Reply(fail(*failure)) : Reply(Json{{"pid", 4242}, {"resolvedCommand", "/x"}});
        // The lambda is mutable because it moves the reply out of its capture; each one is meant
        // to run once.
        auto deliver = [done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        };
        if (hold) {
            held.push_back(std::move(deliver));
        } else {
            m_loop.post(std::move(deliver));
        }
    }
    // Posts the held answers in the order of their calls but does not run them, so the test must
    // run the loop afterwards. The hold flag stays set, and later calls are held too.
    void release() {
        for (auto& deliver : held) {
            m_loop.post(std::move(deliver));
        }
        held.clear();
    }

private:
    Loop& m_loop;
};

// Shared setup for the dispatcher tests. Members are built in declaration order, so the loop must
// stay above the HTTP client and the host, which take it in their initialisers. The ports capture
// this object's address, so it must not be moved or destroyed while work is pending.
struct Rig {
    ManualLoop loop;
    SeededRandom random{21};
    ScriptedHttpClient http{loop};
    InlineWorker worker;
    TempFolder data;
    LaunchHost host{loop};
    // Read when ports() is called, so it must be set before the action is run.
    bool withHost = true;
    HubRuntimeState state;
    // Ports read this through a callback instead of a copy, so a change made between an action and
    // its answer is seen by the later step.
    HubSettings settings;
    std::vector<std::string> routes;
    std::vector<std::string> selected;
    std::vector<std::pair<std::string, std::string>> warnings;

    ToolActionPorts ports() {
        ToolActionPorts p{InstallPorts{loop, http, worker, loop, random, data.path(), {}, nullptr}};
        // A null host selects the path that simulates a launch with a delay instead of asking a
        // host.
        p.host = withHost ? &host : nullptr;
        // The arguments are views, so they are copied into owned strings here; keeping the views
        // could leave them dangling after the callback returns.
        p.warn = [this](std::string_view text, std::string_view error) {
            warnings.emplace_back(text, error);
        };
        p.runtime = [this]() -> const HubRuntimeState& { return state; };
        p.settings = [this]() -> const HubSettings& { return settings; };
        // A step gets the state as it is at that moment and its result replaces it. Late answers
        // therefore work on the current state, not on the one from when the action started.
        p.updateRuntime = [this](RuntimeUpdater step) { state = step(state); };
        p.navigate = [this](std::string_view route) { routes.emplace_back(route); };
        p.selectTool = [this](std::string_view id) { selected.emplace_back(id); };
        // Delays run on the virtual clock, so a scheduled task waits until a test advances the
        // loop far enough.
        p.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
            loop.runAfter(delay, std::move(task));
        };
        return p;
    }

    // Runs the action and then what is ready on the loop, such as a posted host answer. Tasks
    // scheduled for later stay pending, which the delay tests depend on.
    void run(ToolActionKind kind, const ToolManifest& manifest = tool()) {
        runToolAction(kind, manifest, ports());
        loop.runPending();
    }

    // The log is stored newest first. Reading it backwards gives the order in which things
    // happened, so expectations can be listed from start to end.
    std::vector<std::string> englishLog() const {
        std::vector<std::string> out;
        for (auto it = state.auditLogs.rbegin(); it != state.auditLogs.rend(); ++it) {
            out.push_back(localize(it->message, kLocaleEnUS));
        }
        return out;
    }
    std::filesystem::path toolFolder() const {
        return data.path() / "installed-tools" / "batch_rename";
    }
};

// Hash, signature and size are all computed from the given body, so the package passes
// verification when the server answers with those same bytes. A test that serves another body has
// to expect a failed check.
ToolManifest installable(const std::string& body, const crypto::SignatureScheme scheme,
                         const std::string& privatePem) {
    Json entry = testing::validManifestJson("batch_rename", "1.2.0");
    // This is a reference into the entry, so the three assignments change the JSON that is turned
    // into a manifest at the end. A copy would leave the sample values in place.
    Json& package = entry["packages"][0];
    package["sha256"] = crypto::sha256Hex(body);
    package["signature"] = hexEncode(crypto::sign(scheme, privatePem, body).value());
    package["sizeBytes"] = body.size();
    return manifestFromJson(entry).value();
}

TEST(Dispatcher, InstallSelectsCreatesShowsDownloadsAndRuns) {
    Rig rig;
    std::string key = crypto::generatePrivateKeyPem(crypto::SignatureScheme::Ed25519).value();
    // The public half must be in the settings before the action runs, as the signature made with
    // the private half is checked against it.
    rig.settings.trustedSignaturePublicKeyPem = crypto::publicKeyPemOf(key).value();
    std::string body = "#!/bin/sh\n";
    ToolManifest manifest = installable(body, crypto::SignatureScheme::Ed25519, key);
    rig.http.script = {ScriptedAnswer::ok(body)};
    rig.run(ToolActionKind::Install, manifest);

    EXPECT_EQ(rig.selected, std::vector<std::string>{"batch_rename"});
    EXPECT_EQ(rig.routes, std::vector<std::string>{"downloads"});
    ASSERT_EQ(rig.state.downloadTasks.size(), 1u);
    EXPECT_EQ(rig.state.downloadTasks[0].status, TaskStatusKind::Completed);
    // The tool id appears in the task id with a hyphen in place of its underscore. The rest of the
    // id is not fixed here, so just the start is compared.
    EXPECT_TRUE(rig.state.downloadTasks[0].id.starts_with("task-install-remote-batch-rename-"));
    EXPECT_EQ(statusIn(rig.state, manifest), ToolStatusKind::Installed);
    // The body is stored under the entry command's name in the "current" folder, the same folder
    // that the rollback tests fill by hand.
    EXPECT_TRUE(std::filesystem::exists(rig.toolFolder() / "current" / "batch_rename.exe"));
}

// An active task makes both Install and Update do nothing but navigate, whichever kind the task
// has. Here an install task also stops the Update. Comparing the whole state rules out a second
// task or an extra log entry.
TEST(Dispatcher, InstallWhileATaskIsActiveOnlyShowsDownloads) {
    Rig rig;
    ToolManifest manifest = tool();
    rig.state =
        createDownloadTask(rig.state, manifest, TaskKind::Install, "task-1", rig.loop, rig.random);
    HubRuntimeState before = rig.state;
    rig.run(ToolActionKind::Install);
    rig.run(ToolActionKind::Update);
    EXPECT_EQ(rig.state, before);
    EXPECT_EQ(rig.routes, (std::vector<std::string>{"downloads", "downloads"}));
    EXPECT_TRUE(rig.http.requests.empty());
}

TEST(Dispatcher, RetryOfAFailedToolCreatesAnInstallTask) {
    Rig rig;
    // Version 1.0.0 is installed and the catalogue has 1.2.0, which could suggest an update. The
    // retry is still expected to create an Install task, because the action's kind decides.
    rig.state = withStatus(ToolStatusKind::Failed, "1.0.0");
    ASSERT_EQ(toolActionsFor(statusIn(rig.state))[0].kind, ToolActionKind::Install);
    // The server answers with errors throughout, since this test looks at how the task is created
    // and not at how the download ends.
    rig.http.script = {ScriptedAnswer::error(500), ScriptedAnswer::error(500),
                       ScriptedAnswer::error(500)};
    rig.run(toolActionsFor(statusIn(rig.state))[0].kind);
    ASSERT_EQ(rig.state.downloadTasks.size(), 1u);
    EXPECT_EQ(rig.state.downloadTasks[0].kind, TaskKind::Install);
    // The first entry in time order is checked, because the failing download may add entries after
    // it.
    EXPECT_EQ(rig.englishLog().front(), "Batch Rename was added to the install queue");
}

// Running is reached without advancing the clock, so with a host the completion follows its answer
// and not a timer. Opening also leaves the current page alone, unlike installing.
TEST(Dispatcher, OpenAsksTheHostAndCompletesOnItsAnswer) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::Installed);
    rig.run(ToolActionKind::Open);
    ASSERT_EQ(rig.host.calls.size(), 1u);
    EXPECT_EQ(rig.host.calls[0].first, "launch_tool_process");
    EXPECT_EQ(rig.host.calls[0].second, (Json{{"toolId", "batch_rename"},
                                              {"entryCommand", "batch_rename.exe"},
                                              {"launchArgs", Json::array({"--hub"})}}));
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Running);
    EXPECT_EQ(rig.englishLog(),
              (std::vector<std::string>{"Batch Rename is opening", "Batch Rename opened"}));
    EXPECT_TRUE(rig.routes.empty());
}

TEST(Dispatcher, HostFailureIsLoggedInTheLanguageOfThatMomentAndWrittenToDiagnostics) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::UpdateAvailable);
    rig.host.failure = "没有找到小工具入口，请确认 batch_rename 已安装或设置本地调试环境变量。";
    // Holding the answer opens a gap in which the language can be changed after the request was
    // sent.
    rig.host.hold = true;
    rig.run(ToolActionKind::Open);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Launching);
    // The error message must take its tool name from the locale in force when the failure arrives.
    // That is why "Batch Rename" is expected inside the Chinese sentence below.
    rig.settings.locale = "en-US";
    rig.host.release();
    rig.loop.runPending();

    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Installed);
    const AuditLogEntry& failed = rig.state.auditLogs.front();
    EXPECT_EQ(localize(failed.message, kLocaleZhCN), "Batch Rename 启动失败，请确认工具包已安装。");
    ASSERT_EQ(rig.warnings.size(), 1u);
    EXPECT_EQ(rig.warnings[0].first, "Kitelane 小工具启动失败。");
    // The host's own text goes to diagnostics unchanged, while the user's log has the general
    // launch message.
    EXPECT_EQ(rig.warnings[0].second, *rig.host.failure);
    EXPECT_EQ(rig.state.launchSessions[0].status, "launching");
}

TEST(Dispatcher, WithoutAHostALaunchSucceeds850MillisecondsLater) {
    Rig rig;
    rig.withHost = false;
    rig.state = withStatus(ToolStatusKind::Installed);
    rig.run(ToolActionKind::Open);
    // One millisecond short of the delay the tool must still be Launching; the next step of 1 ms
    // reaches 850 and completes it.
    rig.loop.advance(849ms);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Launching);
    rig.loop.advance(1ms);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Running);
    EXPECT_TRUE(rig.host.calls.empty());
}

// A catalogue sync can reset a Launching tool while the host is still working. The late success
// must then be dropped, because completing it would mark the tool Running from a launch the state
// no longer knows as active.
TEST(Dispatcher, LaunchAnsweredAfterASyncResetRecordsNothing) {
    Rig rig;
    ToolManifest manifest = tool();
    rig.state = withStatus(ToolStatusKind::Installed);
    rig.host.hold = true;
    rig.run(ToolActionKind::Open);
    // Stands for a sync that arrives before the answer: it turns Launching back into Installed, as
    // an installed version is present.
    rig.state = reconcileRuntime(rig.state, {manifest});
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Installed);
    rig.host.release();
    rig.loop.runPending();
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Installed);
    // The opening entry remains, and no "opened" entry follows it.
    EXPECT_EQ(rig.englishLog(), std::vector<std::string>{"Batch Rename is opening"});
    EXPECT_EQ(rig.state.launchSessions[0].status, "launching");
}

// When the begin step refuses, the dispatcher must notice and not call the host. Otherwise a
// process would start with no session or log entry for it.
TEST(Dispatcher, OpenIsNotSentForAToolThatIsBusyNow) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::Downloading);
    HubRuntimeState before = rig.state;
    rig.run(ToolActionKind::Open);
    EXPECT_TRUE(rig.host.calls.empty());
    EXPECT_EQ(rig.state, before);
}

TEST(Dispatcher, UninstallCompletesAfter900MillisecondsAndRemovesTheToolFolder) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::Running);
    std::filesystem::create_directories(rig.toolFolder() / "current");
    std::ofstream(rig.toolFolder() / "current" / "batch_rename.exe") << "tool";
    // A file beside the tool folders, used to show that the removal does not reach beyond this one
    // tool.
    std::ofstream(rig.data.path() / "local-state.json") << "{}";

    rig.run(ToolActionKind::Uninstall);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Uninstalling);
    rig.loop.advance(899ms);
    // The files stay until the delay is over, so an uninstall stopped within it has lost nothing.
    EXPECT_TRUE(std::filesystem::exists(rig.toolFolder()));
    rig.loop.advance(1ms);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Available);
    EXPECT_EQ(rig.englishLog(), (std::vector<std::string>{"Batch Rename uninstall started",
                                                          "Batch Rename uninstalled"}));
    EXPECT_FALSE(std::filesystem::exists(rig.toolFolder()));
    // The parent folder is kept even though the removed tool was the last one in it.
    EXPECT_TRUE(std::filesystem::exists(rig.data.path() / "installed-tools"));
    EXPECT_TRUE(std::filesystem::exists(rig.data.path() / "local-state.json"));
    EXPECT_TRUE(rig.warnings.empty());
}

// The timer is not cancelled by the sync. It still fires at 400 + 500 = 900 ms, finds that the
// tool is no longer Uninstalling, and so neither completes the step nor removes the files.
TEST(Dispatcher, SyncWithinTheUninstallDelayStopsItAndKeepsTheFiles) {
    Rig rig;
    ToolManifest manifest = tool();
    rig.state = withStatus(ToolStatusKind::Installed);
    std::filesystem::create_directories(rig.toolFolder() / "current");
    rig.run(ToolActionKind::Uninstall);
    rig.loop.advance(400ms);
    rig.state = reconcileRuntime(rig.state, {manifest});
    rig.loop.advance(500ms);
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Installed);
    EXPECT_EQ(rig.englishLog(), std::vector<std::string>{"Batch Rename uninstall started"});
    EXPECT_TRUE(std::filesystem::exists(rig.toolFolder() / "current"));
}

TEST(Dispatcher, RemovalFailureIsWrittenToDiagnosticsAndTheStateStillFollows) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::Installed);
    // installed-tools is a link to a folder elsewhere: nothing is removed through it.
    TempFolder elsewhere;
    std::filesystem::create_directories(elsewhere.path() / "batch_rename");
    // Makes the tool's path lead outside the data folder. Following the link would delete files
    // that the hub did not put there, so the removal has to refuse.
    std::filesystem::create_directory_symlink(elsewhere.path(),
                                              rig.data.path() / "installed-tools");
    rig.run(ToolActionKind::Uninstall);
    rig.loop.advance(900ms);
    rig.loop.runPending();
    // The tool counts as uninstalled even though its files remain. The failure is reported to
    // diagnostics and does not hold the status at Uninstalling.
    EXPECT_EQ(statusIn(rig.state), ToolStatusKind::Available);
    ASSERT_EQ(rig.warnings.size(), 1u);
    EXPECT_EQ(rig.warnings[0].first, "Kitelane 小工具文件删除失败。");
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "batch_rename"));
}

// Writes a version folder with the hub's receipt of `version`.
void writeVersion(const std::filesystem::path& folder, const std::string& version,
                  const std::string& toolId = "batch_rename") {
    std::filesystem::create_directories(folder);
    // The version is part of the program text, so a test can tell from the content which folder
    // ended up in place. The temporary stream closes at the end of the statement, so the file is
    // complete before anything reads it.
    std::ofstream(folder / "batch_rename.exe") << "program " << version;
    InstallReceipt receipt;
    receipt.toolId = toolId;
    receipt.version = version;
    // Gives the two versions different digests of the right length: "1.0.0" yields 64 times '1'
    // and "2.0.0" yields 64 times '2'.
    receipt.packageSha256 = std::string(64, version[0] == '1' ? '1' : '2');
    receipt.signerKeySha256 = std::string(64, 'f');
    receipt.entryCommand = "batch_rename.exe";
    receipt.verifiedAt = "2026-06-01T00:00:00.000Z";
    std::ofstream(folder / ".kitelane-receipt.json") << toJsonText(toJson(receipt));
}

TEST(Dispatcher, RollBackPutsTheKeptVersionInPlaceWithoutTheNetwork) {
    Rig rig;
    rig.state = withStatus(ToolStatusKind::Installed, "2.0.0");
    writeVersion(rig.toolFolder() / "current", "2.0.0");
    writeVersion(rig.toolFolder() / "previous", "1.0.0");
    std::vector<std::pair<std::string, std::optional<std::string>>> receipts;
    std::vector<std::pair<std::string, bool>> kept;
    // The ports are taken out and changed before use, so this test calls runToolAction itself;
    // rig.run would build a fresh set without the two callbacks.
    ToolActionPorts ports = rig.ports();
    ports.receiptChanged = [&](const std::string& id, const std::optional<InstallReceipt>& r) {
        // Keeps the version alone, or nothing when the callback reports that no receipt is left.
        receipts.emplace_back(id, r ? std::optional(r->version) : std::nullopt);
    };
    ports.keptVersionChanged = [&](const std::string& id, const std::optional<KeptVersion>& k) {
        kept.emplace_back(id, k.has_value());
    };
    runToolAction(ToolActionKind::RollBack, tool("2.0.0"), ports);
    rig.loop.runPending();

    EXPECT_TRUE(rig.http.requests.empty());
    EXPECT_EQ(rig.selected, std::vector<std::string>{"batch_rename"});
    ToolLifecycleState lifecycle = lifecycleStateFor(rig.state.lifecycleStates, tool());
    EXPECT_EQ(lifecycle.installedVersion, "1.0.0");
    // The catalogue manifest passed to the action is 2.0.0, so going back to 1.0.0 leaves 2.0.0 on
    // offer as an update.
    EXPECT_EQ(lifecycle.status, ToolStatusKind::UpdateAvailable);
    EXPECT_EQ(rig.englishLog(), std::vector<std::string>{"Batch Rename rolled back to 1.0.0"});
    EXPECT_EQ(receipts, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                            {"batch_rename", "1.0.0"}}));
    // The kept version is used up by the rollback: it has become the current one, so the callback
    // reports that none is kept any more.
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, bool>>{{"batch_rename", false}}));
    std::ifstream program(rig.toolFolder() / "current" / "batch_rename.exe");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "program 1.0.0");
    EXPECT_FALSE(std::filesystem::exists(rig.toolFolder() / "previous"));
    EXPECT_TRUE(rig.warnings.empty());
}

// The two refusals differ in what they report. A busy tool is turned away silently, while a kept
// version whose receipt names another tool gives one log entry and one warning. In both cases the
// two version folders and the installed version stay as they were.
TEST(Dispatcher, RollBackThatCannotRunLeavesTheFilesAsTheyWere) {
    struct Case {
        std::string name;
        ToolStatusKind status;
        std::string keptToolId;  // the tool the kept version's receipt names
        bool logged;
    };
    const Case cases[] = {
        {"busy tool", ToolStatusKind::Downloading, "batch_rename", false},
        {"receipt of another tool", ToolStatusKind::Installed, "ocr", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case gives each one its own temporary folder and empty logs, so the counts
        // below do not add up across cases.
        Rig rig;
        rig.state = withStatus(c.status, "2.0.0");
        writeVersion(rig.toolFolder() / "current", "2.0.0");
        writeVersion(rig.toolFolder() / "previous", "1.0.0", c.keptToolId);
        rig.run(ToolActionKind::RollBack);
        EXPECT_EQ(lifecycleStateFor(rig.state.lifecycleStates, tool()).installedVersion, "2.0.0");
        EXPECT_TRUE(std::filesystem::exists(rig.toolFolder() / "previous"));
        std::ifstream program(rig.toolFolder() / "current" / "batch_rename.exe");
        // Reads the program and not just the folder's presence, because a half-done swap could
        // leave a "current" folder with the wrong version in it.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "program 2.0.0");
        EXPECT_EQ(rig.state.auditLogs.size(), c.logged ? 1u : 0u);
        EXPECT_EQ(rig.warnings.size(), c.logged ? 1u : 0u);
    }
}

// Both view actions lead to the downloads page and select the tool. The state is empty here, so
// they work for a tool that has no lifecycle entry yet.
TEST(Dispatcher, ViewActionsShowDownloads) {
    Rig rig;
    rig.run(ToolActionKind::ViewDownloads);
    rig.run(ToolActionKind::ViewActivity);
    EXPECT_EQ(rig.routes, (std::vector<std::string>{"downloads", "downloads"}));
    EXPECT_EQ(rig.selected, (std::vector<std::string>{"batch_rename", "batch_rename"}));
}

}  // namespace
}  // namespace kl
