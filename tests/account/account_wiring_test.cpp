// The account wiring's own duties: requests end with the app, and a hub without a network
// client reports the connection failure instead of waiting forever.

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/state/fakes.h"
#include "tests/support/fake_http_client.h"

namespace kl {
namespace {

struct Rig {
    explicit Rig(HttpClient* http) {
        HubConfig config =
            makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
        // No catalogue sync at launch: only the account's requests go out.
        config.autoUpdateOnLaunch = false;
        HubPorts ports{loop, loop, random, nullptr, &keyValues, nullptr, config, warnings.sink()};
        ports.http = http;
        app = std::make_unique<HubApp>(std::move(ports));
        app->start();
        loop.runPending();
        app->account().openSignInDialog();
        app->account().editSignInEmail("ada@example.com");
        app->account().editSignInPassword("password1");
    }

    ManualLoop loop;
    SeededRandom random{2};
    testing::Warnings warnings;
    testing::FlakyKeyValueStore keyValues;
    std::unique_ptr<HubApp> app;
};

TEST(AccountWiring, RequestsInFlightAreCancelledWithTheApp) {
    ManualLoop other;  // the client outlives the app
    test::FakeHttpClient http(other);
    Rig rig(&http);
    ASSERT_TRUE(rig.app->account().submitSignIn(SignInMode::Login));
    ASSERT_EQ(http.started().size(), 1u);
    EXPECT_FALSE(http.started()[0].cancelled);
    rig.app.reset();
    EXPECT_TRUE(http.started()[0].cancelled);
}

TEST(AccountWiring, WithoutANetworkClientTheConnectionFails) {
    Rig rig(nullptr);
    ASSERT_TRUE(rig.app->account().submitSignIn(SignInMode::Login));
    rig.loop.runPending();
    EXPECT_FALSE(rig.app->state().signInBusy);
    EXPECT_EQ(rig.app->state().signInDialog.errorText, "会员服务连接失败，请检查网络后重试。");
}

}  // namespace
}  // namespace kl
