// A keyring that is locked when the hub starts and is not unlocked (the prompt dismissed):
// the lookup must fail rather than answer "no password", and the hub must then leave the
// remembered password where it is.
//
// Locking a keyring would disturb every other test using it, so this test runs itself again
// inside a private session bus with a keyring of its own, where no unlock prompt can be shown:
// a prompt there is dismissed at once, as when the user cancels it.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include "core/local_state_persistence.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "platform/secret_store_libsecret.h"
#include "tests/state/fakes.h"
#include "tests/state/temp_folder.h"

namespace kl {
namespace {

constexpr const char* kInsideVariable = "KL_LOCKED_KEYRING_INSIDE";
constexpr const char* kUser = "kl-locked-keyring";

// Runs this test again inside its own bus and keyring; answers the exit status.
int runInPrivateKeyring(const std::string& filter) {
    testing::TempFolder home;
    std::filesystem::create_directories(home.path() / "data");
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // libsecret leaks a few bytes of the items a search finds in a locked collection (inside
    // secret_item_new_for_dbus_path). Under the leak checker the run inside is told about that
    // one leak; full stacks let the suppression see libsecret's frame.
    std::filesystem::path suppressions = home.path() / "lsan.supp";
    std::ofstream(suppressions) << "leak:secret_item_new_for_dbus_path\n";
    std::string command =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0\" "
        "LSAN_OPTIONS='suppressions=" +
        suppressions.string() + "' " + "HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
        (home.path() / "data").string() + "' XDG_RUNTIME_DIR='" +
        (home.path() / "runtime").string() + "' " + kInsideVariable +
        "=1 dbus-run-session -- bash -c '"
        "eval \"$(printf kl-locked | gnome-keyring-daemon --unlock --components=secrets)\" "
        ">/dev/null; "
        // The unlock prompt cannot reach a display, so it is dismissed at once.
        "dbus-update-activation-environment DISPLAY=:65000 >/dev/null 2>&1; "
        "exec \"$0\" --gtest_filter=\"$1\"' '" +
        self + "' '" + filter + "'";
    return std::system(command.c_str());
}

// Locks the default collection through the Secret Service itself.
void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    GList* locked = nullptr;
    secret_service_lock_sync(service, objects, nullptr, &locked, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    EXPECT_EQ(g_list_length(locked), 1u);
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

// Whether an item of the hub's remembered password is stored, locked or not.
bool passwordItemStored() {
    GError* error = nullptr;
    SecretSchema schema{};
    schema.name = "com.kitelane.hub.RememberedPassword";
    schema.attributes[0] = {"app", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "app",
                                               "com.kitelane.hub", "user", kUser, nullptr);
    bool stored = items != nullptr;
    g_list_free_full(items, g_object_unref);
    g_clear_error(&error);
    return stored;
}

TEST(LockedKeyring, TheLookupFailsAndTheRememberedPasswordStays) {
    if (std::getenv(kInsideVariable) == nullptr) {
        EXPECT_EQ(runInPrivateKeyring("LockedKeyring.*"), 0);
        return;
    }
    ManualLoop loop;
    SeededRandom random(4);
    std::unique_ptr<SecretStore> secrets = makeLibsecretStore(loop, kUser);
    std::optional<SecretStore::WriteReply> stored;
    secrets->store("correct horse", [&](SecretStore::WriteReply reply) { stored = reply; });
    ASSERT_TRUE(loop.runUntil([&] { return stored.has_value(); }));
    ASSERT_TRUE(stored->ok()) << stored->error();
    lockDefaultCollection();

    std::optional<SecretStore::LookupReply> looked;
    secrets->lookup([&](SecretStore::LookupReply reply) { looked = std::move(reply); });
    ASSERT_TRUE(loop.runUntil([&] { return looked.has_value(); }));
    ASSERT_FALSE(looked->ok()) << "a locked password was taken for no password";
    EXPECT_NE(looked->error().find("locked"), std::string::npos) << looked->error();

    // The hub starts with the document that remembers the password and saves at once.
    testing::FakeHost host(loop);
    host.file =
        R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{},"settings":{"locale":"en-US",)"
        R"("rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com","autoLoginEnabled":true},)"
        R"("updatedAt":"2026-06-01T10:00:00.000Z","version":1})";
    testing::Warnings warnings;
    LocalStatePersistence persistence(LocalStatePorts{
        loop, loop, random, &host, nullptr, secrets.get(), makeHubConfig({}), warnings.sink()});
    std::optional<LocalStateDocument> loaded;
    bool ended = false;
    persistence.load([&](std::optional<LocalStateDocument> document) {
        loaded = std::move(document);
        ended = true;
    });
    ASSERT_TRUE(loop.runUntil([&] { return ended; }));
    ASSERT_TRUE(loaded);
    persistence.save(*loaded);
    bool flushed = false;
    persistence.flush([&] { flushed = true; });
    ASSERT_TRUE(loop.runUntil([&] { return flushed; }));
    EXPECT_TRUE(passwordItemStored()) << "the first save removed the remembered password";
    EXPECT_NE(host.file->find(R"("autoLoginEnabled":true)"), std::string::npos) << *host.file;
}

}  // namespace
}  // namespace kl
