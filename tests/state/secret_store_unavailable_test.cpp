// Protected storage that cannot be reached: the session bus address points nowhere, set before
// anything in this process talks to D-Bus.

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/secret_store_libsecret.h"
#include "tests/state/fakes.h"

namespace kl {
namespace {

// A namespace-scope initializer runs before main enters the tests, which is early enough for the
// address to be in place. The final argument 1 overwrites an address inherited from the real
// session.
const bool kBusUnreachable = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kitelane-test-bus", 1);
    return true;
}();

TEST(RememberedPassword, WithoutASecretServiceNothingIsRememberedAndAWarningIsLogged) {
    ASSERT_TRUE(kBusUnreachable);
    ManualLoop loop;
    SeededRandom random(12);
    testing::FakeHost host(loop);
    testing::Warnings warnings;
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, "kl-unreachable");
    HubApp app(HubPorts{loop, loop, random, &host, nullptr, secrets.get(), makeHubConfig({}),
                        warnings.sink()});
    app.start();
    ASSERT_TRUE(loop.runUntil([&] { return app.state().localStateLoaded; }));

    app.store().update([](const AppState& s) {
        AppState n = s;
        n.settings.rememberLoginPassword = true;
        n.settings.rememberedLoginEmail = "ada@example.com";
        n.settings.rememberedLoginPassword = "correct horse";
        return n;
    });
    // The flush has to complete even though the keyring cannot take the password; otherwise the
    // wait below would fail.
    bool flushed = false;
    app.flush([&] { flushed = true; });
    ASSERT_TRUE(loop.runUntil([&] { return flushed; }));

    // Failing to reach the keyring must not make the hub fall back to plain text: the field is
    // still written, but empty.
    EXPECT_EQ(host.file->find("correct horse"), std::string::npos);
    EXPECT_NE(host.file->find(R"("rememberedLoginPassword":"")"), std::string::npos);
    ASSERT_TRUE(warnings.contains("Kitelane 无法使用系统受保护存储，记住的密码不会被保存。"));
    // Every warning must carry the underlying error along with its text, so the log tells why
    // storage failed.
    for (const auto& [text, error] : warnings.said) {
        EXPECT_FALSE(error.empty()) << text;
    }
}

}  // namespace
}  // namespace kl
