// Runs against the real Secret Service: scripts/with-test-session.sh provides a private D-Bus
// session with an unlocked gnome-keyring. Each test binds its items to a user name of its own,
// so tests running side by side never see each other's secrets.

#include <atomic>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/hub_app.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/secret_store_libsecret.h"
#include "tests/state/fakes.h"

namespace kl {
namespace {

// The process id keeps test processes running side by side apart, and the counter separates the
// users asked for within one process: process 812 gets kl-test-812-0, then kl-test-812-1.
std::string uniqueUser() {
    static std::atomic<int> counter{0};
    return "kl-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Runs one operation and waits (in real time) for its reply on the loop.
template <class Reply, class Start>
Reply await(ManualLoop& loop, Start start) {
    // Stays empty until the callback runs, so has_value() marks the arrival of a reply whether it
    // reports success or an error.
    std::optional<Reply> reply;
    start([&](Reply r) { reply = std::move(r); });
    EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
    return std::move(*reply);
}

// The reply has two layers: the outer one tells whether the lookup worked, the inner optional
// whether a password was found. So *lookup(...) equal to std::nullopt means a lookup that
// succeeded and found nothing.
SecretStore::LookupReply lookup(ManualLoop& loop, SecretStore& store) {
    return await<SecretStore::LookupReply>(loop, [&](auto done) { store.lookup(done); });
}
SecretStore::WriteReply store(ManualLoop& loop, SecretStore& secrets, std::string value) {
    // await calls start exactly once, so moving value out of the captured parameter is fine here.
    return await<SecretStore::WriteReply>(
        loop, [&](auto done) { secrets.store(std::move(value), done); });
}
SecretStore::WriteReply clear(ManualLoop& loop, SecretStore& secrets) {
    return await<SecretStore::WriteReply>(loop, [&](auto done) { secrets.clear(done); });
}

TEST(LibsecretStore, StoresLooksUpAndClearsOneSecretPerUser) {
    ManualLoop loop;
    std::unique_ptr<SecretStore> mine = makeLibsecretStore(loop, uniqueUser());
    std::unique_ptr<SecretStore> theirs = makeLibsecretStore(loop, uniqueUser());

    SecretStore::LookupReply nothing = lookup(loop, *mine);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, std::nullopt);

    SecretStore::WriteReply stored = store(loop, *mine, "pässwörd with spaces");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(store(loop, *theirs, "another user's"));
    EXPECT_EQ(*lookup(loop, *mine), "pässwörd with spaces");

    // A second store for the same user must take the place of the first value, so the next lookup
    // sees only the new one.
    ASSERT_TRUE(store(loop, *mine, "replaced"));
    EXPECT_EQ(*lookup(loop, *mine), "replaced");

    ASSERT_TRUE(clear(loop, *mine));
    EXPECT_EQ(*lookup(loop, *mine), std::nullopt);
    EXPECT_TRUE(clear(loop, *mine));  // nothing left to remove is fine
    // Both stores share one keyring, so this shows that clearing one user's item leaves the other
    // user's item alone.
    EXPECT_EQ(*lookup(loop, *theirs), "another user's");
    ASSERT_TRUE(clear(loop, *theirs));
}

TEST(LibsecretStore, OperationsTakeEffectInCallOrder) {
    ManualLoop loop;
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, uniqueUser());
    std::vector<std::string> order;
    // The three calls are made without running the loop in between, so nothing here waits for one
    // reply before asking for the next operation.
    secrets->store("first", [&](SecretStore::WriteReply) { order.push_back("store first"); });
    secrets->clear([&](SecretStore::WriteReply) { order.push_back("clear"); });
    secrets->store("last", [&](SecretStore::WriteReply) { order.push_back("store last"); });
    ASSERT_TRUE(loop.runUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"store first", "clear", "store last"}));
    // The order of replies alone would not prove the order of effects. Had the clear taken effect
    // after the last store, this lookup would find nothing.
    EXPECT_EQ(*lookup(loop, *secrets), "last");
    ASSERT_TRUE(clear(loop, *secrets));
}

TEST(LibsecretStore, ClosingWaitsForAQueuedStore) {
    ManualLoop loop;
    std::string user = uniqueUser();
    {
        // The test does not run the loop in this scope, so the store is destroyed without anyone
        // having waited for the write's reply.
        std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, user);
        secrets->store("saved while closing", [](SecretStore::WriteReply) {});
    }
    // A new store bound to the same user finds the value only if the write outlived the first
    // object.
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, user);
    EXPECT_EQ(*lookup(loop, *secrets), "saved while closing");
    ASSERT_TRUE(clear(loop, *secrets));
}

// The whole path: a document that still holds a plain password is loaded, the first save
// moves the password into the keyring, and the next start finds it there.
TEST(RememberedPassword, MigratesFromThePlainDocumentIntoTheKeyring) {
    ManualLoop loop;
    SeededRandom random(11);
    testing::FakeHost host(loop);
    MemoryKeyValueStore keyValues;
    testing::Warnings warnings;
    // The keyring store, the host with its file and the key values are declared outside startApp,
    // so they carry over from one HubApp to the next as they would across a restart.
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, uniqueUser());
    HubConfig config = makeHubConfig({});
    host.file =
        R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{},)"
        R"("settings":{"locale":"en-US","rememberLoginPassword":true,)"
        R"("rememberedLoginEmail":"ada@example.com","rememberedLoginPassword":"plain secret",)"
        R"("autoLoginEnabled":true},"version":1})";

    // Returns only once the local state is loaded and a flush has finished, so the checks that
    // follow see the file and keyring as the first save left them.
    auto startApp = [&] {
        auto app = std::make_unique<HubApp>(HubPorts{loop, loop, random, &host, &keyValues,
                                                     secrets.get(), config, warnings.sink()});
        app->start();
        EXPECT_TRUE(loop.runUntil([&] { return app->state().localStateLoaded; }));
        bool flushed = false;
        app->flush([&] { flushed = true; });
        EXPECT_TRUE(loop.runUntil([&] { return flushed; }));
        return app;
    };

    {
        auto app = startApp();
        EXPECT_EQ(app->state().settings.rememberedLoginPassword, "plain secret");
        // The password leaves the file but stays in the app's state, so the running app can still
        // use it.
        EXPECT_EQ(host.file->find("plain secret"), std::string::npos) << *host.file;
        EXPECT_EQ(*lookup(loop, *secrets), "plain secret");
    }
    {
        auto app = startApp();  // the file now holds ""
        EXPECT_EQ(app->state().settings.rememberedLoginPassword, "plain secret");
        EXPECT_TRUE(app->state().settings.autoLoginEnabled);
        EXPECT_EQ(app->state().signInDialog.password, "plain secret");

        // The updater copies the current state and returns the changed copy. It turns remembering
        // off and empties the email and password in one update, so no state in between is ever
        // published by this test.
        app->store().update([](const AppState& s) {
            AppState n = s;
            n.settings.rememberLoginPassword = false;
            n.settings.autoLoginEnabled = false;
            n.settings.rememberedLoginEmail.clear();
            n.settings.rememberedLoginPassword.clear();
            return n;
        });
        bool flushed = false;
        app->flush([&] { flushed = true; });
        EXPECT_TRUE(loop.runUntil([&] { return flushed; }));
        // Turning remembering off must also remove the keyring item, not just empty the settings.
        EXPECT_EQ(*lookup(loop, *secrets), std::nullopt);
    }
    EXPECT_TRUE(warnings.said.empty());
}

}  // namespace
}  // namespace kl
