// The account wiring's own duties: requests end with the app, a hub without a network client
// reports the connection failure instead of waiting forever, the feedback list loads when the
// feedback view asks for it, the sign-in dialog closes once signed in, and the previews of
// unsent images go when the interface closes.

#include <set>

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "app/shell_state.h"
#include "platform/manual_loop.h"
#include "platform/preview_resources.h"
#include "platform/random.h"
#include "tests/state/fakes.h"
#include "tests/support/fake_http_client.h"
#include "tests/support/sign_in.h"

namespace kl {
namespace {

// Starts a whole HubApp on a manual loop with fake ports and checks what its account part does by
// itself when the state changes or the app ends. Rig brings the app to a filled-in sign-in dialog;
// a test then submits it or changes the store directly, and looks at the state or at the requests
// the fake client has recorded. feedbackListDue is also tested alone, as a function of the states
// before and after a change. The previews test builds its own app, because it needs one more port.
struct Rig {
    explicit Rig(HttpClient* http) {
        HubConfig config =
            makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
        // No catalogue sync at launch: only the account's requests go out.
        config.autoUpdateOnLaunch = false;
        HubPorts ports{loop, loop, random, nullptr, &keyValues, nullptr, config, warnings.sink()};
        // May be null, which stands for a hub without a network client.
        ports.http = http;
        app = std::make_unique<HubApp>(std::move(ports));
        app->start();
        // Launch work is finished before the dialog is filled, so the tests can count requests
        // from zero.
        loop.runPending();
        testing::fillSignInDialog(*app, "ada@example.com", "password1");
    }

    ManualLoop loop;
    SeededRandom random{2};
    testing::Warnings warnings;
    testing::FlakyKeyValueStore keyValues;
    // Declared last and so destroyed first, while the loop, the random source and the store it was
    // given still exist.
    std::unique_ptr<HubApp> app;
};

TEST(AccountWiring, RequestsInFlightAreCancelledWithTheApp) {
    ManualLoop other;  // the client outlives the app
    test::FakeHttpClient http(other);
    Rig rig(&http);
    ASSERT_TRUE(rig.app->account().submitSignIn(SignInMode::Login));
    ASSERT_EQ(http.started().size(), 1u);
    EXPECT_FALSE(http.started()[0].cancelled);
    // A late answer would otherwise reach an app that is gone. The client lives on and can still
    // be asked what became of the request.
    rig.app.reset();
    EXPECT_TRUE(http.started()[0].cancelled);
}

TEST(AccountWiring, WithoutANetworkClientTheConnectionFails) {
    Rig rig(nullptr);
    ASSERT_TRUE(rig.app->account().submitSignIn(SignInMode::Login));
    // The submission is accepted even without a client. Once the loop has run, the busy flag has
    // to be down again, or the dialog would stay busy for good.
    rig.loop.runPending();
    EXPECT_FALSE(rig.app->state().signInBusy);
    EXPECT_EQ(rig.app->state().signInDialog.errorText, "会员服务连接失败，请检查网络后重试。");
}

// A status and a token are all these tests need for a signed-in state. It works on a copy, so the
// state passed in stays signed out.
AppState signedIn(AppState state) {
    state.account.auth.status = "remote-authenticated";
    state.settings.remoteAuthorizationAccessToken = "token-1";
    return state;
}

TEST(AccountWiring, TheFeedbackListIsDueWhenTheViewShowsAndWhenItsInputsChange) {
    AppState elsewhere;
    elsewhere.route = Route{RouteName::settings, {}};
    AppState shown = signedIn(elsewhere);
    shown.route = Route{RouteName::feedback, {}};
    // Returns a changed copy, so a row differs from its starting state in one respect and the
    // starting state can be used again.
    auto changed = [](AppState state, auto change) {
        change(state);
        return state;
    };
    AppState signedOutShown =
        changed(elsewhere, [](AppState& s) { s.route.name = RouteName::feedback; });
    struct Case {
        const char* what;
        AppState before;
        AppState after;
        bool due;
    };
    // The list is due when the view appears, signed in or not, and, while it stays, when the
    // sign-in status, locale, service address or token changes. Leaving the view, a search text or
    // a change on another route does not count.
    const Case cases[] = {
        {"the view shows", signedIn(elsewhere), shown, true},
        {"the view shows signed out (the list empties)", elsewhere, signedOutShown, true},
        {"the view goes", shown, signedIn(elsewhere), false},
        {"something changes on another route", elsewhere,
         changed(elsewhere, [](AppState& s) { s.settings.locale = "en-US"; }), false},
        {"something else changes", shown, changed(shown, [](AppState& s) { s.searchText = "ocr"; }),
         false},
        {"signed out", shown,
         changed(shown, [](AppState& s) { s.account.auth.status = "anonymous"; }), true},
        {"the locale", shown, changed(shown, [](AppState& s) { s.settings.locale = "en-US"; }),
         true},
        {"the service address", shown,
         changed(shown, [](AppState& s) { s.settings.remoteAuthorizationBaseUrl = "https://b"; }),
         true},
        {"the token", shown,
         changed(shown, [](AppState& s) { s.settings.remoteAuthorizationAccessToken = "t2"; }),
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feedbackListDue(c.before, c.after), c.due) << c.what;
    }
}

TEST(AccountWiring, ShowingTheFeedbackViewSignedInLoadsTheList) {
    ManualLoop other;  // no answer is needed
    test::FakeHttpClient http(other);
    Rig rig(&http);
    // The number of requests goes 0, 1, 2, 2: none for signing in on another route, one for
    // showing the view, one more for the new locale, none for the search. No answer arrives, so
    // the second goes out while the first is still open.
    rig.app->store().update([](const AppState& state) { return signedIn(state); });
    EXPECT_TRUE(http.started().empty());
    rig.app->store().update([](const AppState& state) {
        return withRoute(state, Route{RouteName::feedback, {}});
    });
    ASSERT_EQ(http.started().size(), 1u);
    EXPECT_EQ(http.started()[0].request.url,
              "https://account.test/api/client/feedback-tickets?take=50");
    rig.app->store().update([](const AppState& state) { return withLocale(state, "en-US"); });
    EXPECT_EQ(http.started().size(), 2u);
    rig.app->store().update([](const AppState& state) { return withSearchText(state, "ocr"); });
    EXPECT_EQ(http.started().size(), 2u);
}

TEST(AccountWiring, TheSignInDialogClosesOnceSignedIn) {
    ManualLoop other;
    test::FakeHttpClient http(other);
    Rig rig(&http);
    ASSERT_TRUE(rig.app->state().signInDialog.open);
    // The store is changed directly, without a submission, so the closing has to follow from the
    // state alone.
    rig.app->store().update([](const AppState& state) { return signedIn(state); });
    EXPECT_FALSE(rig.app->state().signInDialog.open);
    // The fields keep what was typed.
    EXPECT_EQ(rig.app->state().signInDialog.email, "ada@example.com");
}

// Remembers only the keys. As they form a set, the size is the number of different previews held
// at the moment.
class CountingPreviews final : public PreviewResources {
public:
    void add(const std::string& key, std::shared_ptr<const std::string>, std::string) override {
        kept.insert(key);
    }
    void release(const std::string& key) override { kept.erase(key); }
    std::set<std::string> kept;
};

TEST(AccountWiring, PreviewsFollowTheDraftsAndGoWhenTheInterfaceCloses) {
    ManualLoop loop;
    SeededRandom random{3};
    testing::Warnings warnings;
    testing::FlakyKeyValueStore keyValues;
    CountingPreviews previews;
    HubConfig config =
        makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
    config.autoUpdateOnLaunch = false;
    HubPorts ports{loop, loop, random, nullptr, &keyValues, nullptr, config, warnings.sink()};
    ports.previews = &previews;
    HubApp app(std::move(ports));
    AttachmentFile png = makeAttachmentFile("a.png", "image/png", "\x89PNG");
    // The same file goes in twice here and once more below, yet three previews are expected: they
    // are kept by local id, not by file.
    app.account().addAttachments({png, png}, AttachmentTarget::NewTicket);
    app.account().addAttachments({png}, AttachmentTarget::Reply);
    EXPECT_EQ(previews.kept.size(), 3u);
    std::string first = app.state().feedback.draft.attachments.at(0).localId;
    app.account().removeAttachment(first, AttachmentTarget::NewTicket);
    EXPECT_EQ(previews.kept.size(), 2u);
    EXPECT_FALSE(previews.kept.contains(first));
    // The app still exists at this point, so the release cannot be left to its destructor.
    app.closeInterface();
    EXPECT_TRUE(previews.kept.empty());
}

}  // namespace
}  // namespace kl
