// The shell linked to a page: the start sequence, navigation through the location fragment,
// syncs from the button, F5 and the launch, the language switch, and closing. The page is
// played by the test: it reads what the shell sends and answers as the page script does.

#include "ui/shell/hub_shell.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/shell_state.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/worker.h"
#include "tests/shell/shell_support.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"
#include "tests/support/fake_http_client.h"
#include "ui/render/html.h"
#include "ui/render/query.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;

// Every test builds its hub from this configuration. With `autoUpdate` false no sync starts at
// launch, so the first request in `http.started()` is one the test caused itself, and index 0 can
// be relied on.
HubConfig testConfig(bool autoUpdate) {
    HubConfig config =
        makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
    config.autoUpdateOnLaunch = autoUpdate;
    return config;
}

// A whole hub with its shell, run on fakes. A test speaks as the page through `page()`, `ready()`
// and `event()`. What the shell sends back collects in `sent`, and the state is read from `app`.
// Time and queued work move when the loop is run, so a test can stop between two steps and look.
struct ShellRig {
    explicit ShellRig(bool autoUpdate = true) {
        // One manual loop fills both leading ports, so timers and posted work share a single clock
        // that the test turns.
        HubPorts ports{
            loop,           loop, random, &host, &keyValues, nullptr, testConfig(autoUpdate),
            warnings.sink()};
        ports.http = &http;
        ports.worker = &worker;
        ports.dataFolder = data.path();
        app = std::make_unique<HubApp>(std::move(ports));
        // Messages are kept parsed, so the tests compare JSON values and do not depend on how the
        // text was laid out.
        shell = std::make_unique<HubShell>(
            *app, [this](const std::string& text) { sent.push_back(parseJson(text).value()); });
    }

    // A message from the page, and everything it sets off.
    void page(const Json& message) {
        // The message goes in as text, through the same entry a real page uses. The loop is then
        // drained, so that work the message queued is done before the test checks anything.
        shell->receive(toJsonText(message));
        loop.runPending();
    }
    void ready(std::string_view fragment) {
        // No "served" member is sent here. The tests that take over a served screen build their
        // ready message themselves.
        page({{"type", "ready"}, {"fragment", fragment}, {"reducedMotion", false}});
    }
    void event(std::string_view action, Json args = nullptr, Json value = nullptr) {
        // `args` is sent even when it is null, while `value` is left out then, so an event without
        // a value differs from one whose value is empty.
        Json message = {{"type", "event"}, {"kind", "click"}, {"action", action}, {"args", args}};
        if (!value.is_null()) {
            message["value"] = value;
        }
        page(message);
    }

    std::vector<Json> ofType(std::string_view type) const {
        // Copies in the order they were sent. They stay valid while later messages make `sent`
        // grow.
        std::vector<Json> out;
        for (const Json& m : sent) {
            if (m.value("type", "") == type) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::vector<Json> locations() const { return ofType("location"); }

    // Acknowledges what was drawn, as the page does, until the page is up to date; answers
    // the tree the page now shows.
    const ui::Element& shown() {
        // An acknowledgement may bring a further patch, which needs its own acknowledgement. The
        // limit of ten rounds keeps a shell that never settles from hanging the test.
        for (int i = 0; i < 10; ++i) {
            loop.runPending();
            // The newest frame or patch (a location message may have followed it).
            auto last = std::find_if(sent.rbegin(), sent.rend(), [](const Json& m) {
                std::string type = m.value("type", "");
                return type == "frame" || type == "patch";
            });
            // Nothing has been drawn yet, so there is nothing to acknowledge. A test calls
            // `ready()` before it asks for the tree.
            if (last == sent.rend()) {
                break;
            }
            // The page counts as up to date once an acknowledgement brings no new message of any
            // type.
            std::size_t before = sent.size();
            page({{"type", "applied"}, {"seq", last->at("seq")}});
            if (sent.size() == before) {
                break;
            }
        }
        return *shell->renderer().shown();
    }

    // With `host.holdReplies` set, the load is still open when this returns. It ends after
    // `host.release()` and another run of the loop, which lets a test act in between.
    void loadLocalState(HubApp::LaunchWork when = HubApp::LaunchWork::onceLoaded) {
        app->start(when);
        loop.runPending();
    }

    // `request` is the position among all requests started so far, package downloads included.
    // After one sync and one install, the catalogue request is 0 and the package request is 1.
    void answerCatalogue(std::size_t request, std::initializer_list<std::string> ids) {
        http.answer(request, FakeHttpClient::response(200, testing::catalogueBody(ids)));
        loop.runPending();
    }

    // The order of the members matters. They are destroyed from the last to the first: the shell
    // goes before `sent`, which its callback fills, and before the app it refers to, and the app
    // goes before the loop, stores and fakes handed to it.
    testing::TempFolder data;
    ManualLoop loop;
    // A fixed seed, so that runs repeat.
    SeededRandom random{5};
    testing::Warnings warnings;
    testing::FakeHost host{loop};
    testing::FlakyKeyValueStore keyValues;
    FakeHttpClient http{loop};
    InlineWorker worker;
    std::unique_ptr<HubApp> app;
    std::vector<Json> sent;
    std::unique_ptr<HubShell> shell;
};

// The expected location message. Tests compare it whole, so a wrong `replace` fails as surely as a
// wrong fragment. `replace` true swaps the current history entry, false adds one.
Json location(std::string_view fragment, bool replace) {
    return {{"type", "location"}, {"fragment", fragment}, {"replace", replace}};
}

// ---------------------------------------------------------------------------------------
// Start

TEST(ShellStart, AnEmptyFragmentBecomesHomeInPlaceThenHomeOnceAfterTheLoad) {
    ShellRig rig;
    // Holding the host's replies keeps the load open, so the test can navigate before the stored
    // state arrives.
    rig.host.holdReplies = true;
    rig.loadLocalState();

    rig.ready("");
    // Replaced without a history entry, before the first frame.
    ASSERT_GE(rig.sent.size(), 2u);
    // The order is checked by position: the location must be corrected before anything is drawn.
    EXPECT_EQ(rig.sent[0], location("/home", true));
    EXPECT_EQ(rig.sent[1].value("type", ""), "frame");
    EXPECT_EQ(rig.app->state().route, homeRoute());
    EXPECT_EQ(rig.shell->fragment(), "/home");

    // The user moves on before the stored state has arrived.
    rig.page({{"type", "route"}, {"fragment", "/library"}});
    EXPECT_EQ(rig.app->state().route.name, RouteName::library);

    rig.host.release();
    rig.loop.runPending();
    // The end of the load sends the second location, this time as a new history entry, although
    // the user has gone to the library meanwhile. The route itself changes when the page reports
    // the new fragment, which the test does next.
    ASSERT_TRUE(rig.app->state().localStateLoaded);
    EXPECT_EQ(rig.locations(),
              (std::vector<Json>{location("/home", true), location("/home", false)}));
    rig.page({{"type", "route"}, {"fragment", "/home"}});
    EXPECT_EQ(rig.app->state().route, homeRoute());

    // Once only.
    rig.page({{"type", "route"}, {"fragment", "/settings"}});
    // An update that changes nothing still gives the shell an occasion to repeat the start
    // navigation. The count must stay at two and the user's own route must stand.
    rig.app->updateRuntime([](const HubRuntimeState& r) { return r; });
    rig.loop.runPending();
    EXPECT_EQ(rig.locations().size(), 2u);
    EXPECT_EQ(rig.app->state().route.name, RouteName::settings);
}

// A new page can be handed a finished screen along with a token. When its ready message names that
// token, the shell takes the served tree as what the page shows and sends patches against it
// instead of a first frame.
TEST(ShellStart, APageServedTheScreenGetsOnlyWhatChangedSince) {
    ShellRig rig;
    rig.host.holdReplies = true;
    rig.loadLocalState();
    // Before the load has ended there is no screen worth serving, so the answer is empty.
    EXPECT_FALSE(rig.shell->screenForNewPage().has_value()) << "the boot screen until the load";

    rig.host.release();
    rig.loop.runPending();
    std::optional<HubShell::ServedScreen> served = rig.shell->screenForNewPage();
    ASSERT_TRUE(served.has_value());

    rig.page(
        {{"type", "ready"}, {"fragment", ""}, {"reducedMotion", false}, {"served", served->token}});
    EXPECT_TRUE(rig.ofType("frame").empty());
    ASSERT_NE(rig.shell->renderer().shown(), nullptr);
    // The renderer must start from exactly the tree that was served, otherwise the next patch
    // would be worked out against something the page does not have.
    EXPECT_EQ(ui::toHtml(*rig.shell->renderer().shown()), ui::toHtml(served->screen.root));

    rig.page({{"type", "route"}, {"fragment", "/library"}});
    // One patch and still no frame: the difference was taken from the served screen.
    EXPECT_EQ(rig.ofType("patch").size(), 1u);
    EXPECT_TRUE(rig.ofType("frame").empty());

    rig.shell->close();
    EXPECT_FALSE(rig.shell->screenForNewPage().has_value());
}

// A served screen can be taken over once, and by its exact name. In any other case the shell
// cannot know what the page shows and sends the whole frame.
TEST(ShellStart, AReadyThatDoesNotNameTheScreenLastServedGetsTheWholeFrame) {
    struct Case {
        const char* name;
        std::optional<std::string> served;  // nullopt: the real token
        bool readyTwice;
    };
    // An empty string means the ready message carries no name at all, and nullopt means the real
    // token is used.
    const Case cases[] = {
        {"no name", std::string(), false},
        {"another name", std::string("999"), false},
        {"the name again, on a second ready", std::nullopt, true},
    };
    for (const Case& c : cases) {
        ShellRig rig;
        rig.loadLocalState();
        std::optional<HubShell::ServedScreen> served = rig.shell->screenForNewPage();
        ASSERT_TRUE(served.has_value()) << c.name;
        Json ready = {{"type", "ready"}, {"fragment", "/home"}, {"reducedMotion", false}};
        std::string name = c.served.value_or(served->token);
        if (!name.empty()) {
            ready["served"] = name;
        }
        rig.page(ready);
        if (c.readyTwice) {
            rig.page(ready);
        }
        // In the last case the first ready takes over the served screen without a frame, so the
        // single frame counted belongs to the second ready, when the token has been used up.
        EXPECT_EQ(rig.ofType("frame").size(), 1u) << c.name;
    }
}

// The escaped slash belongs to the tool's id and is decoded after the route is split:
// `/tools/a%2Fb` names the tool `a/b`, not a deeper path.
TEST(ShellStart, AGivenFragmentIsKeptAndDecoded) {
    ShellRig rig;
    rig.loadLocalState();
    rig.ready("/tools/a%2Fb");
    EXPECT_TRUE(rig.locations().empty());
    EXPECT_EQ(rig.app->state().route, toolDetailRoute("a/b"));

    // The page starts again (a reload): its fragment decides, no new start sequence.
    rig.ready("/library");
    EXPECT_TRUE(rig.locations().empty());
    EXPECT_EQ(rig.app->state().route.name, RouteName::library);
}

// The last escape, `%A`, has one hex digit where two are needed, so the id cannot be decoded.
TEST(ShellStart, AnUndecodableToolIdShowsHomeAndTheShellKeepsWorking) {
    ShellRig rig;
    rig.loadLocalState();
    rig.ready("/tools/%E0%A4%A");
    EXPECT_EQ(rig.app->state().route, homeRoute());
    // The drawn tree is checked as well as the route, because a bad fragment must not stop the
    // shell from drawing.
    const ui::Element& shown = rig.shown();
    EXPECT_FALSE(ui::findByText(shown, "今日工作台").empty());
}

TEST(ShellStart, TheCatalogueSyncsOnceAfterTheLoadWhenTheSettingsAskForIt) {
    for (bool autoUpdate : {true, false}) {
        SCOPED_TRACE(autoUpdate);
        ShellRig rig(autoUpdate);
        rig.host.holdReplies = true;
        rig.loadLocalState();
        rig.ready("");
        // The setting is part of what is being loaded, so no request may start while the load is
        // held.
        EXPECT_TRUE(rig.http.started().empty());

        rig.host.release();
        rig.loop.runPending();
        ASSERT_TRUE(rig.app->state().localStateLoaded);
        ASSERT_EQ(rig.http.started().size(), autoUpdate ? 1u : 0u);
        if (autoUpdate) {
            EXPECT_EQ(rig.http.started()[0].request.url,
                      "https://catalog.test/m.json?channel=stable&platform=windows");
        }
        // Moving the clock on shows that no timer starts a late or second sync.
        rig.loop.advance(5s);
        EXPECT_EQ(rig.http.started().size(), autoUpdate ? 1u : 0u);
    }
}

// Two things must both have happened before the launch sync: the load has ended and the interface
// has shown. They may come in either order, and the later one sets it off.
TEST(ShellStart, InTheWindowTheLaunchWorkWaitsForTheInterfaceToShow) {
    // The interface may show before the load has ended (the boot screen) or after it.
    for (bool shownFirst : {true, false}) {
        SCOPED_TRACE(shownFirst);
        ShellRig rig;
        rig.host.holdReplies = true;
        rig.loadLocalState(HubApp::LaunchWork::afterInterfaceShown);
        rig.ready("");
        if (shownFirst) {
            rig.app->interfaceShown();
        }
        rig.host.release();
        rig.loop.runPending();
        ASSERT_TRUE(rig.app->state().localStateLoaded);
        // Shown first, the end of the load completes the pair and one request starts. Otherwise
        // the load alone starts none.
        EXPECT_EQ(rig.http.started().size(), shownFirst ? 1u : 0u);

        // For the first case this is a repeated call that must add nothing. For the second it is
        // the call that starts the sync. Both end with one request.
        rig.app->interfaceShown();
        rig.loop.runPending();
        ASSERT_EQ(rig.http.started().size(), 1u);
        EXPECT_EQ(rig.http.started()[0].request.url,
                  "https://catalog.test/m.json?channel=stable&platform=windows");
        // Once per start.
        rig.app->interfaceShown();
        rig.loop.advance(5s);
        EXPECT_EQ(rig.http.started().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------
// Navigation

TEST(ShellNavigation, ANewRouteGoesThroughTheLocationAndTheSameRouteIsSetDirectly) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");
    // Drops what the start sent, so that the counts below cover navigation alone.
    rig.sent.clear();

    rig.event("navigate", {{"route", "library"}});
    // The shell asks the page to move and waits. Setting the route at once would put the state
    // ahead of the page's history.
    EXPECT_EQ(rig.locations(), std::vector<Json>{location("/library", false)});
    // The route follows the page's change event.
    EXPECT_EQ(rig.app->state().route, homeRoute());
    rig.page({{"type", "route"}, {"fragment", "/library"}});
    EXPECT_EQ(rig.app->state().route.name, RouteName::library);

    // The route shown already: nothing goes to the page.
    rig.event("navigate", {{"route", "library"}});
    EXPECT_EQ(rig.locations().size(), 1u);

    // History navigation back to a detail route selects the tool.
    rig.app->store().update([](const AppState& s) {
        // The catalogue is put into the store directly, as this rig has not synced, so that `ocr`
        // exists when the route names it.
        AppState next = s;
        next.catalogue = testing::catalogueOf({"ocr"});
        return next;
    });
    rig.page({{"type", "route"}, {"fragment", "/tools/ocr"}});
    EXPECT_EQ(rig.app->state().route, toolDetailRoute("ocr"));
    EXPECT_EQ(rig.app->state().selectedToolId, "ocr");

    // Unknown routes and a detail route without an id are ignored.
    rig.event("navigate", {{"route", "elsewhere"}});
    rig.event("navigate", {{"route", "toolDetail"}});
    EXPECT_EQ(rig.locations().size(), 1u);
    rig.event("navigate", {{"route", "toolDetail"}, {"toolId", "a/b"}});
    // The slash in the id is escaped on the way out, the reverse of the decoding done for an
    // incoming fragment.
    EXPECT_EQ(rig.locations().back(), location("/tools/a%2Fb", false));
}

// An action run directly on the app, without an event from the page, must still reach the shell:
// the tool is selected in the state and the page is sent to the downloads.
TEST(ShellNavigation, ToolActionsNavigateAndSelectThroughTheShell) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/library");
    rig.app->store().update([](const AppState& s) {
        AppState next = s;
        next.catalogue = testing::catalogueOf({"ocr"});
        return next;
    });
    ASSERT_TRUE(rig.app->toolActions().run("viewDownloads", "ocr"));
    EXPECT_EQ(rig.app->state().selectedToolId, "ocr");
    EXPECT_EQ(rig.locations(), std::vector<Json>{location("/downloads", false)});
}

TEST(ShellNavigation, AToolActionButtonSelectsTheToolAndStartsADownloadToWatch) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/library");
    // The install needs a tool from the catalogue, so a sync comes first. It takes request 0,
    // which makes the package request number 1.
    rig.event("sync");
    rig.answerCatalogue(0, {"ocr", "rename"});

    rig.event("toolAction", {{"kind", "install"}, {"toolId", "rename"}});
    EXPECT_EQ(rig.app->state().selectedToolId, "rename");
    ASSERT_EQ(rig.app->state().runtime.downloadTasks.size(), 1u);
    EXPECT_EQ(rig.locations().back(), location("/downloads", false));
    // The package request is under way.
    ASSERT_EQ(rig.http.started().size(), 2u);
    EXPECT_EQ(rig.http.started()[1].request.url, "https://example.test/batch_rename.zip");

    // The page confirms the new location. Until then the route is still the library and the
    // downloads are not drawn.
    rig.page({{"type", "route"}, {"fragment", "/downloads"}});
    const ui::Element& shown = rig.shown();
    EXPECT_EQ(ui::findByClass(shown, "kl-progress-row").size(), 1u);
    EXPECT_EQ(ui::findByClass(shown, "kl-inspector-panel").size(), 1u);

    // Unknown kinds and tools start nothing.
    rig.event("toolAction", {{"kind", "explode"}, {"toolId", "rename"}});
    rig.event("toolAction", {{"kind", "install"}, {"toolId", "ghost"}});
    // An event without a kind is dropped too, though `ocr` is a known tool. The counts below still
    // show the one download from before.
    rig.event("toolAction", {{"toolId", "ocr"}});
    EXPECT_EQ(rig.http.started().size(), 2u);
    EXPECT_EQ(rig.app->state().runtime.downloadTasks.size(), 1u);
}

// The page reports which part of the grid is in view, and the state keeps it for the next drawing.
TEST(ShellInput, TheLibraryGridsViewportIsKeptForTheView) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/library");
    rig.page({{"type", "viewport"},
              {"name", "library-grid"},
              {"start", 760},
              {"end", 1520},
              {"columns", 3}});
    EXPECT_EQ(rig.app->state().libraryGrid, (GridViewport{760, 1520, 3}));
    // Other lists, and numbers that are not numbers or below zero.
    rig.page(
        {{"type", "viewport"}, {"name", "elsewhere"}, {"start", 1}, {"end", 2}, {"columns", 1}});
    EXPECT_EQ(rig.app->state().libraryGrid, (GridViewport{760, 1520, 3}));
    rig.page({{"type", "viewport"},
              {"name", "library-grid"},
              {"start", -5},
              {"end", "x"},
              {"columns", 2}});
    // A bad number is read as 0 on its own and does not discard the message: start -5 and end "x"
    // become 0, while columns 2 is kept.
    EXPECT_EQ(rig.app->state().libraryGrid, (GridViewport{0, 0, 2}));
}

TEST(ShellInput, FiltersThemeAndOpenLibraryChangeTheViewState) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");

    // Each setting gets a value it accepts and then one it does not know. The second must leave
    // the first standing, so `finance` survives `games` and `installed` survives `running`.
    rig.event("setCategoryFilter", {{"value", "finance"}});
    rig.event("setStatusFilter", {{"value", "installed"}});
    rig.event("setCategoryFilter", {{"value", "games"}});
    rig.event("setStatusFilter", {{"value", "running"}});
    rig.event("search", nullptr, "ocr");
    EXPECT_EQ(rig.app->state().categoryFilter, "finance");
    EXPECT_EQ(rig.app->state().statusFilter, "installed");

    rig.event("setTheme", {{"value", "system"}});
    rig.event("setTheme", {{"value", "dark"}});
    EXPECT_EQ(rig.app->state().settings.themeMode, "system");

    rig.event("openLibrary");
    // The search and both filters were set above, so the empty text and the two `all` values prove
    // that opening the library resets them.
    EXPECT_EQ(rig.app->state().searchText, "");
    EXPECT_EQ(rig.app->state().categoryFilter, "all");
    EXPECT_EQ(rig.app->state().statusFilter, "all");
    EXPECT_EQ(rig.locations().back(), location("/library", false));

    // Saving is delayed, so the clock has to move before the host's file holds the new theme.
    rig.loop.advance(1s);
    EXPECT_EQ(parseJson(rig.host.file.value()).value()["settings"]["themeMode"], "system");
}

// ---------------------------------------------------------------------------------------
// Sync, search, language

TEST(ShellSync, TheButtonAndF5SyncAndTheResultIsDrawn) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/library");

    rig.page({{"type", "shortcut"}, {"name", "sync"}});
    ASSERT_EQ(rig.http.started().size(), 1u);
    // The first sync has not been answered yet, and a second press still starts its own request.
    rig.event("sync");
    ASSERT_EQ(rig.http.started().size(), 2u);
    rig.page({{"type", "shortcut"}, {"name", "reload"}});
    // The reload shortcut reaches the shell but starts no request, so the count stays at two.
    EXPECT_EQ(rig.http.started().size(), 2u);

    rig.answerCatalogue(0, {"ocr", "rename"});
    const ui::Element& shown = rig.shown();
    EXPECT_EQ(ui::findByClass(shown, "kl-tool-tile").size(), 2u);
    EXPECT_EQ(rig.app->state().runtime.auditLogs.size(), 2u);  // no updates; synced

    // The second answer fails: the catalogue stays, the failure is logged.
    rig.http.answer(1, fail(HttpError{HttpErrorKind::NoResponse, "refused", 0}));
    rig.loop.runPending();
    EXPECT_EQ(rig.app->state().catalogue->size(), 2u);
    // The newest log entry stands at the front.
    EXPECT_EQ(rig.app->state().runtime.auditLogs.front().status, LogStatusKind::Failed);
}

TEST(ShellSync, ASyncThatDropsTheSelectedToolRemovesTheInspector) {
    ShellRig rig(false);
    rig.loadLocalState();
    // The settings page is used because the inspector belongs to the selected tool, not to the
    // route.
    rig.ready("/settings");
    rig.event("sync");
    rig.answerCatalogue(0, {"ocr", "rename"});
    rig.event("selectTool", {{"toolId", "rename"}});
    // The tree is fetched anew for each check, since a sync in between changes what is shown. The
    // workspace must carry the class that makes room for the inspector, and the panel itself must
    // be there.
    auto inspectorShown = [&rig] {
        const ui::Element& shown = rig.shown();
        return ui::findFirst(shown,
                             [](const ui::Element& e) {
                                 return e.hasClass("workspace-panel") &&
                                        e.hasClass("has-inspector");
                             }) != nullptr &&
               !ui::findByClass(shown, "kl-inspector-panel").empty();
    };
    EXPECT_TRUE(inspectorShown());

    rig.event("sync");
    // The second catalogue no longer lists `rename`. The selection must be cleared with it, or the
    // state would point at a tool that is gone.
    rig.answerCatalogue(1, {"ocr"});
    EXPECT_EQ(rig.app->state().selectedToolId, "");
    EXPECT_FALSE(inspectorShown());
}

TEST(ShellInput, SearchTextAndLanguageChangeTheStateAndTheLanguageIsSaved) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");
    // Acknowledges the first frame, so that the language switch is sent as a patch, where the loop
    // below looks for it.
    rig.shown();

    rig.page({{"type", "event"},
              {"kind", "input"},
              {"action", "search"},
              {"args", nullptr},
              {"value", "ocr"}});
    EXPECT_EQ(rig.app->state().searchText, "ocr");
    EXPECT_EQ(rig.app->state().route, homeRoute());  // typing does not navigate

    rig.event("setLocale", {{"value", "en-US"}});
    EXPECT_EQ(rig.app->state().settings.locale, "en-US");
    rig.shown();
    bool sawLanguage = false;
    for (const Json& patch : rig.ofType("patch")) {
        // Not each patch has a `document` member, so one patch that carries the new language is
        // enough.
        if (const Json* document = jsonMember(patch, "document")) {
            sawLanguage = sawLanguage || document->value("lang", "") == "en-US";
        }
    }
    EXPECT_TRUE(sawLanguage);
    EXPECT_FALSE(ui::findByText(*rig.shell->renderer().shown(), "Home").empty());

    rig.loop.advance(1s);
    Json written = parseJson(rig.host.file.value()).value();
    EXPECT_EQ(written["settings"]["locale"], "en-US");

    // An unsupported language is ignored and the last good one stays.
    rig.event("setLocale", {{"value", "de-DE"}});
    EXPECT_EQ(rig.app->state().settings.locale, "en-US");
}

TEST(ShellInput, TheAccountEntryOpensAndClosesTheSignInDialog) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");
    rig.event("openSignIn");
    EXPECT_TRUE(rig.app->state().signInDialog.open);
    EXPECT_EQ(ui::findByRole(rig.shown(), "dialog").size(), 1u);
    // A press on the backdrop arrives with its own kind but names its action like a click, and
    // closes the dialog in the same way.
    rig.page({{"type", "event"}, {"kind", "backdrop"}, {"action", "closeSignIn"}});
    EXPECT_FALSE(rig.app->state().signInDialog.open);
    EXPECT_TRUE(ui::findByRole(rig.shown(), "dialog").empty());
}

TEST(ShellInput, TheDocksSignOutButtonAsksForConfirmationWhileSignedIn) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");
    EXPECT_TRUE(ui::findByClass(rig.shown(), "dock-footer").empty());

    // The sign-in is written straight into the state. The token lives in the settings and the
    // status in the account, so both are set together.
    rig.app->store().update([](const AppState& s) {
        AppState next = s;
        next.settings.remoteAuthorizationAccessToken = "token";
        next.account.auth.status = std::string(kAuthRemoteAuthenticated);
        return next;
    });
    std::vector<const ui::Element*> buttons = ui::findByClass(rig.shown(), "dock-logout-button");
    ASSERT_EQ(buttons.size(), 1u);
    // The action name is read from the drawn button rather than written here, so the test also
    // fails if the button is tied to a different action.
    const std::string* action = buttons[0]->attr("data-kl-click");
    ASSERT_NE(action, nullptr);

    // The press the page reports opens the confirmation and signs nobody out yet.
    rig.event(*action);
    EXPECT_TRUE(rig.app->state().signOutConfirmOpen);
    EXPECT_TRUE(isSignedIn(rig.app->state().settings, rig.app->state().account));

    // Confirmed, the footer goes with the sign-in.
    rig.app->account().signOut();
    EXPECT_FALSE(rig.app->state().signOutConfirmOpen);
    EXPECT_FALSE(isSignedIn(rig.app->state().settings, rig.app->state().account));
    EXPECT_TRUE(ui::findByClass(rig.shown(), "dock-footer").empty());
}

TEST(ShellInput, MessagesThatAreNotObjectsOrHaveNoTypeAreIgnored) {
    ShellRig rig(false);
    rig.loadLocalState();
    for (std::string_view text :
         {"", "not json", "[]", "42", R"({"type": 5})", R"({"fragment": ""})",
          R"({"type": "event"})", R"({"type": "event", "action": "sync", "args": 7})"}) {
        // Handed to the shell directly, because `page()` takes a JSON value and could not pass on
        // text that does not parse.
        rig.shell->receive(text);
    }
    rig.loop.runPending();
    // Only the last one names an action; its odd arguments are read as none.
    EXPECT_EQ(rig.http.started().size(), 1u);
    // No ready message was among them, so nothing is drawn for this page even though the sync has
    // started.
    EXPECT_TRUE(rig.sent.empty());
}

// ---------------------------------------------------------------------------------------
// Closing

TEST(ShellClose, PendingTimersAreCancelledAndThePageIsNoLongerHeard) {
    ShellRig rig(false);
    rig.loadLocalState();
    rig.ready("/home");
    // An installed tool is set up by hand, because uninstalling needs something that is installed.
    rig.app->store().update([](const AppState& s) {
        AppState next = s;
        next.catalogue = testing::catalogueOf({"ocr"});
        LifecyclePatch installed;
        installed.status = ToolStatus(ToolStatusKind::Installed);
        installed.installedVersion = std::string("1.2.0");
        next.runtime.lifecycleStates = upsertLifecycleState({}, next.catalogue->front(), installed);
        return next;
    });

    int fired = 0;
    rig.app->timers().schedule(300ms, [&fired] { ++fired; });
    ASSERT_TRUE(rig.app->toolActions().run("uninstall", "ocr"));
    // The test's own timer and the one the uninstall runs on.
    EXPECT_EQ(rig.app->timers().pending(), 2u);
    // At 300 ms the test's timer fires. The uninstall's timer runs longer and is left for
    // `close()` to cancel.
    rig.loop.advance(300ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(rig.app->timers().pending(), 1u);

    rig.shell->close();
    EXPECT_EQ(rig.app->timers().pending(), 0u);
    // The loop is asked as well as the app's timers, so that a timer merely forgotten by the app,
    // but still due in the loop, would be noticed.
    EXPECT_EQ(rig.loop.pendingTimers(), 0u);
    rig.loop.advance(2s);
    // The uninstall stays half done: the timer that would have moved it on was cancelled, and two
    // more seconds do not change that.
    EXPECT_EQ(rig.app->state().runtime.lifecycleStates.front().status,
              ToolStatusKind::Uninstalling);
    // After closing, new timers are refused as well, so `fired` stays at 1.
    rig.app->timers().schedule(10ms, [&fired] { ++fired; });
    rig.loop.advance(1s);
    EXPECT_EQ(fired, 1);

    // Neither an event from the page nor a change of the state may get through now: no request
    // starts and no message is sent.
    std::size_t sentBefore = rig.sent.size();
    rig.event("sync");
    rig.app->updateRuntime([](const HubRuntimeState& r) { return r; });
    rig.loop.runPending();
    EXPECT_TRUE(rig.http.started().empty());
    EXPECT_EQ(rig.sent.size(), sentBefore);
}

}  // namespace
}  // namespace kl
