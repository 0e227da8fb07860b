/*
 * Exercises loading and saving of the state document across three ports: a host that keeps a file,
 * a key/value store, and protected storage for the remembered password. Rig wires fakes for them
 * into one LocalStatePersistence, and a test sets failures on the fakes, calls load or save,
 * drains the loop and then inspects what each fake holds. Work that involves the host ends on the
 * loop, so results are checked after runPending. The later tests carry stored data from one
 * persistence to the next, to show that a failure at one start does not destroy what a later start
 * needs.
 */
#include <gtest/gtest.h>

#include "core/local_state_persistence.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/state/fakes.h"

namespace kl {
namespace {

using testing::FakeHost;
using testing::FakeSecretStore;
using testing::FlakyKeyValueStore;
using testing::Warnings;

HubConfig testConfig() {
    return makeHubConfig({"https://catalog.test/m.json", "https://account.test", "", "stable"});
}

// The text is written by hand and not with localStateText, so loading is tested apart from the
// writer. extraSettings goes directly behind the locale's closing quote and therefore has to begin
// with a comma, as in ,"rememberLoginPassword":false.
std::string documentText(std::string_view locale, std::string_view extraSettings = "") {
    return std::string(R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{},)") +
           R"("settings":{"locale":")" + std::string(locale) + "\"" + std::string(extraSettings) +
           R"(},"updatedAt":"2026-06-01T10:00:00.000Z","version":1})";
}

// One persistence with its fakes; `withHost` and `withSecrets` choose which ports exist.
struct Rig {
    // A port that is switched off is passed as a null pointer, yet its fake still exists in the
    // rig. Setting a failure on it then has no effect on the persistence.
    explicit Rig(bool withHost = true, bool withSecrets = true)
        : host(loop),
          secrets(loop),
          persistence(LocalStatePorts{loop, loop, random, withHost ? &host : nullptr, &keyValues,
                                      withSecrets ? &secrets : nullptr, testConfig(),
                                      warnings.sink()}) {}

    // Turns the callback into a return value by draining the loop. The callback holds references
    // to the two locals, so the load has to finish inside runPending. The ended flag separates a
    // load that reported no document from one that did not report at all, since both would return
    // an empty optional.
    std::optional<LocalStateDocument> load() {
        bool ended = false;
        std::optional<LocalStateDocument> result;
        persistence.load([&](std::optional<LocalStateDocument> document) {
            ended = true;
            result = std::move(document);
        });
        loop.runPending();
        EXPECT_TRUE(ended);
        return result;
    }

    // Members are built in this order whatever the initializer list says: the loop comes first
    // because the host and secret fakes take it, and the persistence comes last because its ports
    // refer to all the others. It is also destroyed first, before anything it points to. Moving it
    // up would hand it objects that are not built yet.
    ManualLoop loop;
    SeededRandom random{5};
    Warnings warnings;
    FakeHost host;
    FakeSecretStore secrets;
    FlakyKeyValueStore keyValues;
    LocalStatePersistence persistence;
};

// ---------------------------------------------------------------------------------------
// Loading

TEST(LoadLocalState, StoredTextsAndWhatTheyLoadAs) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        // An empty optional means that no file exists. An empty string is a file without content,
        // which is treated the same way: no document, no warning and nothing moved aside.
        std::optional<std::string> text;
        const char* locale;  // nullptr: no document
        // The warning expected before the notice about the moved file, or null if there is none.
        // Text that is valid JSON but no acceptable document has none here, although it is still
        // moved aside.
        const char* warning;
    };
    // The row of 100000 opening brackets has to come back as an ordinary parse failure, so the
    // parser must limit its depth and not recurse until the stack runs out.
    const Case cases[] = {
        {"no file", std::nullopt, nullptr, nullptr},
        {"empty file", "", nullptr, nullptr},
        {"not JSON", "{\"version\":1,", nullptr, "Kitelane 本地状态解析失败，已使用默认状态。"},
        {"binary noise", "\x01\xff\xfe garbage", nullptr,
         "Kitelane 本地状态解析失败，已使用默认状态。"},
        {"nested too deep", std::string(100000, '['), nullptr,
         "Kitelane 本地状态解析失败，已使用默认状态。"},
        {"JSON but no document", "[1,2,3]", nullptr, nullptr},
        {"version 2",
         R"({"version":2,"settings":{"locale":"en-US"},"runtime":{},)"
         R"("authorization":{}})",
         nullptr, nullptr},
        {"a French locale drops everything", documentText("fr-FR"), nullptr, nullptr},
        {"sound document", documentText("en-US"), "en-US", nullptr},
        // A byte-order mark before the text (a hand edit in some editors) is read past.
        {"byte-order mark", bom + documentText("en-US"), "en-US", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.host.file = c.text;
        std::optional<LocalStateDocument> document = rig.load();
        if (c.locale == nullptr) {
            EXPECT_FALSE(document);
        } else {
            ASSERT_TRUE(document);
            EXPECT_EQ(document->settings.locale, c.locale);
        }
        // A text that is there but gives no document is moved aside before anything is
        // written, and where it went is said after the warning about it (if any).
        const bool kept = c.locale == nullptr && c.text && !c.text->empty();
        std::vector<std::string> said;
        for (const auto& [text, error] : rig.warnings.said) {
            said.push_back(text);
            EXPECT_FALSE(error.empty()) << text;  // the error follows
        }
        std::vector<std::string> expected;
        if (c.warning != nullptr) {
            expected.push_back(c.warning);
        }
        if (kept) {
            expected.push_back("Kitelane 无法使用的本地状态文件已另存为：");
            // The fake records the full text that was moved, so this checks that the original
            // content was kept unchanged, including control bytes.
            EXPECT_EQ(rig.host.setAside, std::vector<std::string>{*c.text});
        } else {
            EXPECT_TRUE(rig.host.setAside.empty());
        }
        // Comparing the complete list fixes the order as well as the number of messages: the parse
        // warning first, then where the text went.
        EXPECT_EQ(said, expected);
    }
}

TEST(LoadLocalState, PrefersTheHostAndFallsBackOnlyWhenItFails) {
    {
        SCOPED_TRACE("the host's answer wins, even when it is nothing");
        Rig rig;
        ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, documentText("en-US")));
        // The host answered that there is no file, and that answer is final even though the
        // key/value store holds a sound document. This differs from a file that exists but cannot
        // be used, where the copy does stand in.
        EXPECT_FALSE(rig.load());
        EXPECT_EQ(rig.host.reads, 1);
        rig.host.file = documentText("zh-CN");
        EXPECT_EQ(rig.load()->settings.locale, "zh-CN");
    }
    {
        SCOPED_TRACE("a failed host read falls back to the key/value copy");
        Rig rig;
        // No file content is set on the fake, so nothing can be moved aside and the read failure
        // is the single warning expected. A later test combines the same failure with an existing
        // file.
        rig.host.readFailure = "stream did not contain valid UTF-8";
        ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, documentText("en-US")));
        std::optional<LocalStateDocument> document = rig.load();
        ASSERT_TRUE(document);
        EXPECT_EQ(document->settings.locale, "en-US");
        ASSERT_EQ(rig.warnings.said.size(), 1u);
        EXPECT_EQ(rig.warnings.said[0].first,
                  "Kitelane 本地文件状态读取失败，已回退到浏览器存储。");
        EXPECT_EQ(rig.warnings.said[0].second, "stream did not contain valid UTF-8");
    }
    {
        SCOPED_TRACE("without a host the key/value copy is the document");
        Rig rig(/*withHost=*/false);
        ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, documentText("en-US")));
        EXPECT_EQ(rig.load()->settings.locale, "en-US");
        // The document is still in the store; just reading it fails. The result is the same as for
        // a missing value, and no warning is given.
        rig.keyValues.failReads = true;  // an unreadable value counts as absent
        EXPECT_FALSE(rig.load());
        EXPECT_TRUE(rig.warnings.said.empty());
    }
}

TEST(LoadLocalState, LooksUpTheProtectedPasswordOnlyWhenTheDocumentRemembersOne) {
    // The extra settings hold everything that automatic sign-in needs except a password. Whether
    // the flag survives therefore depends on what protected storage answers.
    const std::string remembering = documentText(
        "en-US",
        R"(,"rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com","autoLoginEnabled":true)");
    {
        Rig rig;
        rig.secrets.secret = "from-the-keyring";
        rig.host.file = remembering;
        std::optional<LocalStateDocument> document = rig.load();
        ASSERT_TRUE(document);
        EXPECT_EQ(document->settings.rememberedLoginPassword, "from-the-keyring");
        EXPECT_TRUE(document->settings.autoLoginEnabled);
        EXPECT_EQ(rig.secrets.lookups, 1);
    }
    {
        Rig rig;
        rig.secrets.secret = "from-the-keyring";
        rig.host.file = documentText("en-US", R"(,"rememberLoginPassword":false)");
        ASSERT_TRUE(rig.load());
        // With remembering off, the lookup must not happen at all, even though a secret is there:
        // a lookup can make the system ask the user to unlock the keyring.
        EXPECT_EQ(rig.secrets.lookups, 0);
    }
    {
        SCOPED_TRACE("protected storage that does not answer");
        Rig rig;
        rig.secrets.failure = "org.freedesktop.secrets was not provided by any .service files";
        rig.host.file = remembering;
        std::optional<LocalStateDocument> document = rig.load();
        ASSERT_TRUE(document);
        // An empty password normally turns automatic sign-in off when a document is cleaned. Here
        // the persistence has to tell a failed lookup from an answer that nothing is stored, and
        // keep the flag in the first case.
        EXPECT_EQ(document->settings.rememberedLoginPassword, "");
        // The password is unknown, not gone: the user's choice of automatic sign-in stays
        // (see ProtectedStorageThatDoesNotAnswer below).
        EXPECT_TRUE(document->settings.autoLoginEnabled);
        EXPECT_TRUE(rig.warnings.contains("Kitelane 无法读取系统受保护存储中记住的密码。"));
    }
}

// The loop and host outlive the persistence, so work that load put on the loop is still there when
// runPending runs. It must notice that its owner is gone, touch none of its members and not call
// back.
TEST(LoadLocalState, ALoadOutlivedByItsOwnerEndsSilently) {
    ManualLoop loop;
    SeededRandom random(1);
    FakeHost host(loop);
    host.file = documentText("en-US");
    bool called = false;
    {
        LocalStatePersistence persistence(
            LocalStatePorts{loop, loop, random, &host, nullptr, nullptr, testConfig(), nullptr});
        persistence.load([&](std::optional<LocalStateDocument>) { called = true; });
    }
    loop.runPending();
    EXPECT_FALSE(called);
}

// ---------------------------------------------------------------------------------------
// Saving

LocalStateDocument documentIn(std::string_view locale) {
    // Authorization and runtime keep their default values and the time is fixed, so two calls with
    // the same locale give the same text. The tests below depend on this when they compare stored
    // text with localStateText of a second, freshly made document.
    LocalStateDocument document;
    document.settings = defaultSettings(testConfig(), locale);
    document.updatedAt = "2026-06-08T11:37:04.000Z";
    return document;
}

TEST(SaveLocalState, WritesThroughTheHostAndKeepsTheLocaleAside) {
    Rig rig;
    ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, "older copy"));
    rig.persistence.save(documentIn("en-US"));
    rig.loop.runPending();
    EXPECT_EQ(rig.host.file, localStateText(documentIn("en-US")));
    EXPECT_EQ(rig.keyValues.values.read(kLocaleKey), "en-US");
    // The marker shows that a successful host write leaves alone a copy that this persistence did
    // not write. The locale key is written all the same, so the language can be read without the
    // host.
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), "older copy");
    EXPECT_TRUE(rig.warnings.said.empty());
}

TEST(SaveLocalState, FallsBackToTheKeyValueStoreWhenTheHostRefuses) {
    Rig rig;
    rig.host.file = "previous";
    rig.host.writeFailure = "本地状态内容超过 1MB 限制";
    rig.persistence.save(documentIn("zh-CN"));
    rig.loop.runPending();
    // A refused write must leave the earlier file as it was. The new document goes complete to the
    // key/value store, and the warning carries the host's own error text.
    EXPECT_EQ(rig.host.file, "previous");
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), localStateText(documentIn("zh-CN")));
    EXPECT_EQ(rig.keyValues.values.read(kLocaleKey), "zh-CN");
    ASSERT_EQ(rig.warnings.said.size(), 1u);
    EXPECT_EQ(rig.warnings.said[0].first, "Kitelane 本地文件状态写入失败，已回退到浏览器存储。");
    EXPECT_EQ(rig.warnings.said[0].second, "本地状态内容超过 1MB 限制");

    // When the key/value store fails too, that is said as well, and nothing else happens.
    rig.keyValues.failWrites = true;
    rig.persistence.save(documentIn("en-US"));
    rig.loop.runPending();
    EXPECT_TRUE(rig.warnings.contains("Kitelane 浏览器存储写入失败。"));
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), localStateText(documentIn("zh-CN")));
}

TEST(SaveLocalState, WithoutAHostTheKeyValueStoreHoldsTheDocument) {
    Rig rig(/*withHost=*/false);
    rig.persistence.save(documentIn("en-US"));
    // The loop is not run here: without a host, the document is in the store as soon as save
    // returns.
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), localStateText(documentIn("en-US")));
    EXPECT_EQ(rig.keyValues.values.read(kLocaleKey), "en-US");
}

TEST(SaveLocalState, KeepsTheRememberedPasswordInProtectedStorageOnly) {
    Rig rig;
    LocalStateDocument document = documentIn("en-US");
    document.settings.rememberLoginPassword = true;
    document.settings.rememberedLoginEmail = "ada@example.com";
    document.settings.rememberedLoginPassword = "correct horse";
    rig.persistence.save(document);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.secret, "correct horse");
    // The password went to protected storage, and the file must not contain it anywhere. The text
    // is searched as a whole, which covers more than the settings member alone.
    EXPECT_EQ(rig.host.file->find("correct horse"), std::string::npos);

    // An unchanged password is not stored again; an emptied one is removed.
    rig.persistence.save(document);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.stores, 1);
    // Remembering stays on and just the password is emptied. That is enough to remove the secret,
    // because this run stored it itself and so knows what protected storage holds.
    document.settings.rememberedLoginPassword.clear();
    rig.persistence.save(document);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.secret, std::nullopt);
    EXPECT_TRUE(rig.warnings.said.empty());
}

TEST(SaveLocalState, WithoutProtectedStorageNothingIsRememberedAndThatIsSaid) {
    // The first round passes no protected storage at all, the second passes one whose calls fail.
    // Both have to end the same way: the document is saved without the password and the user is
    // told.
    for (bool serviceExists : {false, true}) {
        SCOPED_TRACE(serviceExists ? "service fails" : "no service");
        Rig rig(/*withHost=*/true, /*withSecrets=*/serviceExists);
        rig.secrets.failure = "Cannot autolaunch D-Bus without X11 $DISPLAY";
        LocalStateDocument document = documentIn("en-US");
        document.settings.rememberLoginPassword = true;
        document.settings.rememberedLoginPassword = "correct horse";
        rig.persistence.save(document);
        rig.loop.runPending();
        EXPECT_EQ(rig.host.file->find("correct horse"), std::string::npos);
        EXPECT_EQ(rig.secrets.secret, std::nullopt);
        EXPECT_TRUE(
            rig.warnings.contains("Kitelane 无法使用系统受保护存储，记住的密码不会被保存。"));
        // Said once, not at every save.
        std::size_t said = rig.warnings.said.size();
        rig.persistence.save(document);
        rig.loop.runPending();
        EXPECT_EQ(rig.warnings.said.size(), said);
    }
}

// ---------------------------------------------------------------------------------------
// Nothing lost: protected storage that does not answer, a stored file that cannot be used, a
// write the host refuses

// The same stored things (host file, key/value store, protected storage) as `rig`, read by
// a new persistence: the next start.
std::optional<LocalStateDocument> loadAtNextStart(Rig& rig) {
    // The host, key/value store and protected storage are passed whatever the rig was built with,
    // so this helper does not suit a rig made without one of them. The new persistence remembers
    // nothing from the earlier run, for example whether a lookup had failed.
    LocalStatePersistence next(LocalStatePorts{rig.loop, rig.loop, rig.random, &rig.host,
                                               &rig.keyValues, &rig.secrets, testConfig(),
                                               rig.warnings.sink()});
    std::optional<LocalStateDocument> result;
    next.load([&](std::optional<LocalStateDocument> document) { result = std::move(document); });
    // The loop has to run while next is still alive, since a load whose persistence has been
    // destroyed ends without calling back.
    rig.loop.runPending();
    return result;
}

TEST(ProtectedStorageThatDoesNotAnswer, KeepsThePasswordAndTheAutomaticSignIn) {
    const std::string remembering = documentText(
        "en-US",
        R"(,"rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com","autoLoginEnabled":true)");
    Rig rig;
    rig.host.file = remembering;
    rig.secrets.secret = "correct horse";
    // This makes lookups fail and leaves storing possible, unlike the general failure field used
    // above, with which the password could not be stored either.
    rig.secrets.lookupFailure = "Cannot unlock the keyring: the prompt was dismissed";
    std::optional<LocalStateDocument> loaded = rig.load();
    ASSERT_TRUE(loaded);

    // The first save (and every later one that remembers nothing new) leaves protected
    // storage alone and keeps the user's choices in the document.
    rig.persistence.save(*loaded);
    rig.persistence.save(*loaded);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.clears, 0);
    EXPECT_EQ(rig.secrets.stores, 0);
    EXPECT_EQ(rig.secrets.secret, "correct horse");
    Json written = parseJson(*rig.host.file).value();
    EXPECT_EQ(written["settings"]["rememberLoginPassword"], true);
    EXPECT_EQ(written["settings"]["autoLoginEnabled"], true);
    EXPECT_EQ(written["settings"]["rememberedLoginEmail"], "ada@example.com");

    // Once the keyring answers again, the next start has everything back.
    rig.secrets.lookupFailure.reset();
    // A new persistence is needed because the first one still counts the password as unknown. The
    // written document and the untouched secret together have to restore both the password and
    // automatic sign-in.
    std::optional<LocalStateDocument> next = loadAtNextStart(rig);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->settings.rememberedLoginPassword, "correct horse");
    EXPECT_TRUE(next->settings.autoLoginEnabled);
}

TEST(ProtectedStorageThatDoesNotAnswer, StillTakesANewPasswordToRemember) {
    Rig rig;
    rig.host.file = documentText(
        "en-US", R"(,"rememberLoginPassword":true,"rememberedLoginEmail":"ada@example.com")");
    rig.secrets.secret = "old password";
    rig.secrets.lookupFailure = "Timeout was reached";
    std::optional<LocalStateDocument> loaded = rig.load();
    ASSERT_TRUE(loaded);
    // The user signs in again with remembering on: that password is the one to keep.
    loaded->settings.rememberedLoginPassword = "new password";
    rig.persistence.save(*loaded);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.secret, "new password");
    // From then on the run knows what is stored: turning remembering off removes it.
    loaded->settings.rememberLoginPassword = false;
    loaded->settings.rememberedLoginPassword.clear();
    rig.persistence.save(*loaded);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.secret, std::nullopt);
}

TEST(UnusableStoredDocument, IsKeptAsideBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> readFailure;
        const char* firstWarning;
    };
    // Index 10 is the second "a" of "authorization", counting the brace as 0 and the quote as 1.
    // JSON does not allow a raw control character inside a string, so this one byte makes the
    // whole text fail to parse while its length stays the same.
    const std::string corrupt = documentText("en-US").replace(10, 1, "\x01");
    // The third row's file is a sound document that just cannot be read. It is moved aside as
    // well, since the next save would otherwise replace content that nobody has been able to look
    // at.
    const Case cases[] = {
        {"one corrupt byte", corrupt, std::nullopt, "Kitelane 本地状态解析失败，已使用默认状态。"},
        {"another version",
         R"({"authorization":{},"runtime":{},"settings":{"locale":"en-US"},"version":2})",
         std::nullopt, nullptr},
        {"a read that fails for another reason than a missing file", documentText("en-US"),
         "Permission denied (os error 13)", "Kitelane 本地文件状态读取失败，已回退到浏览器存储。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.host.file = c.file;
        rig.host.readFailure = c.readFailure;
        // The fresh document saved below remembers no password, which could be taken as a reason
        // to clear this secret. It has to stay, so that the document kept aside still has its
        // password if it is put back.
        rig.secrets.secret = "belongs to the stored document";
        EXPECT_FALSE(rig.load());
        ASSERT_EQ(rig.host.setAside, std::vector<std::string>{*c.file});
        ASSERT_FALSE(rig.warnings.said.empty());
        // The notice comes last and names the new place, using the path the fake host returned. In
        // the row with no first warning it follows no other message that the test expects.
        EXPECT_EQ(rig.warnings.said.back(),
                  (std::pair<std::string, std::string>{"Kitelane 无法使用的本地状态文件已另存为：",
                                                       "/data/local-state.json.bad-1"}));
        if (c.firstWarning != nullptr) {
            EXPECT_EQ(rig.warnings.said.front().first, c.firstWarning);
        }
        // The first save writes a sound document in its place and leaves protected storage
        // as it was: it belongs to the document kept aside.
        rig.host.readFailure.reset();
        rig.persistence.save(documentIn("zh-CN"));
        rig.loop.runPending();
        EXPECT_EQ(rig.host.file, localStateText(documentIn("zh-CN")));
        EXPECT_EQ(rig.secrets.clears, 0);
    }
}

TEST(UnusableStoredDocument, ThatCannotBeKeptAsideIsNeverOverwritten) {
    Rig rig;
    const std::string french = documentText("fr-FR");
    rig.host.file = french;
    rig.host.setAsideFailure = "Read-only file system (os error 30)";
    EXPECT_FALSE(rig.load());
    EXPECT_TRUE(
        rig.warnings.contains("Kitelane 无法另存无法使用的本地状态文件，本次运行不会覆盖它。"));
    // Two saves show that the refusal to write lasts for the whole run and does not end after the
    // first attempt. Both documents go to the key/value store, and the later one is what remains.
    rig.persistence.save(documentIn("zh-CN"));
    rig.persistence.save(documentIn("en-US"));
    rig.loop.runPending();
    EXPECT_EQ(rig.host.file, french);
    // The list of payloads is empty, so the host was not even asked to write. An unchanged file
    // alone would also fit a write that was tried and failed.
    EXPECT_TRUE(rig.host.payloads.empty());
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), localStateText(documentIn("en-US")));
}

TEST(UnusableStoredDocument, TheKeyValueCopyStandsInForIt) {
    Rig rig;
    // The text breaks off after the first member. The file exists but is unusable, so the copy in
    // the key/value store is loaded, and the broken text is still moved aside.
    rig.host.file = "{\"version\":1,";
    ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, documentText("en-US")));
    std::optional<LocalStateDocument> loaded = rig.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->settings.locale, "en-US");
    EXPECT_EQ(rig.host.setAside.size(), 1u);
}

// The time is taken as text and not checked, which lets a test pass something that is no
// timestamp.
LocalStateDocument documentAt(std::string_view updatedAt, std::string_view locale) {
    LocalStateDocument document = documentIn(locale);
    document.updatedAt = std::string(updatedAt);
    return document;
}

// After a refused write, the host file and the key/value copy both hold sound documents, and the
// next start picks one by comparing their updatedAt values. Here the file says 11:00 and the copy
// 11:05, so the copy has to win.
TEST(RefusedWrite, TheNextStartReadsTheNewestDocument) {
    Rig rig;
    rig.host.file = localStateText(documentAt("2026-06-08T11:00:00.000Z", "zh-CN"));
    // The host refuses the newer document (over its limit, a full disk): it goes to the
    // key/value store.
    rig.host.writeFailure = "本地状态内容超过 1MB 限制";
    rig.persistence.save(documentAt("2026-06-08T11:05:00.000Z", "en-US"));
    rig.loop.runPending();
    std::optional<LocalStateDocument> next = loadAtNextStart(rig);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->settings.locale, "en-US") << "the older host file won";
    EXPECT_EQ(next->updatedAt, "2026-06-08T11:05:00.000Z");

    // Once the host takes a document again, the copy is emptied and the file is read.
    rig.host.writeFailure.reset();
    rig.persistence.save(documentAt("2026-06-08T11:10:00.000Z", "zh-CN"));
    rig.loop.runPending();
    // The copy is emptied once the host has taken a newer document. If it stayed, the store would
    // go on holding an outdated document beside the file, and it would be used whenever the file
    // could not be read.
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), "");
    next = loadAtNextStart(rig);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->updatedAt, "2026-06-08T11:10:00.000Z");
}

TEST(RefusedWrite, AnOlderKeyValueCopyNeverWins) {
    // The copy has to be strictly newer to win. One millisecond earlier loses, an equal time goes
    // to the host file, and a text such as "yesterday" that gives no time loses too. The two
    // documents differ in locale, so the result shows which one was loaded.
    const std::pair<const char*, const char*> cases[] = {
        {"older", "2026-06-08T10:59:59.999Z"},
        {"same moment", "2026-06-08T11:00:00.000Z"},
        {"no time", "yesterday"},
    };
    for (const auto& [name, copyTime] : cases) {
        SCOPED_TRACE(name);
        Rig rig;
        rig.host.file = localStateText(documentAt("2026-06-08T11:00:00.000Z", "zh-CN"));
        ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey,
                                               localStateText(documentAt(copyTime, "en-US"))));
        std::optional<LocalStateDocument> loaded = rig.load();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->settings.locale, "zh-CN");
    }
}

}  // namespace
}  // namespace kl
