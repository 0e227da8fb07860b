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

std::string documentText(std::string_view locale, std::string_view extraSettings = "") {
    return std::string(R"({"authorization":{"apiMode":"remote","auth":{}},"runtime":{},)") +
           R"("settings":{"locale":")" + std::string(locale) + "\"" + std::string(extraSettings) +
           R"(},"updatedAt":"2026-06-01T10:00:00.000Z","version":1})";
}

// One persistence with its fakes; `withHost` and `withSecrets` choose which ports exist.
struct Rig {
    explicit Rig(bool withHost = true, bool withSecrets = true)
        : host(loop),
          secrets(loop),
          persistence(LocalStatePorts{loop, loop, random, withHost ? &host : nullptr, &keyValues,
                                      withSecrets ? &secrets : nullptr, testConfig(),
                                      warnings.sink()}) {}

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
        std::optional<std::string> text;
        const char* locale;  // nullptr: no document
        const char* warning;
    };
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
        if (c.warning == nullptr) {
            EXPECT_TRUE(rig.warnings.said.empty());
        } else {
            ASSERT_EQ(rig.warnings.said.size(), 1u);
            EXPECT_EQ(rig.warnings.said[0].first, c.warning);
            EXPECT_FALSE(rig.warnings.said[0].second.empty());  // the error follows
        }
    }
}

TEST(LoadLocalState, PrefersTheHostAndFallsBackOnlyWhenItFails) {
    {
        SCOPED_TRACE("the host's answer wins, even when it is nothing");
        Rig rig;
        ASSERT_TRUE(rig.keyValues.values.write(kLocalStateKey, documentText("en-US")));
        EXPECT_FALSE(rig.load());
        EXPECT_EQ(rig.host.reads, 1);
        rig.host.file = documentText("zh-CN");
        EXPECT_EQ(rig.load()->settings.locale, "zh-CN");
    }
    {
        SCOPED_TRACE("a failed host read falls back to the key/value copy");
        Rig rig;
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
        rig.keyValues.failReads = true;  // an unreadable value counts as absent
        EXPECT_FALSE(rig.load());
        EXPECT_TRUE(rig.warnings.said.empty());
    }
}

TEST(LoadLocalState, LooksUpTheProtectedPasswordOnlyWhenTheDocumentRemembersOne) {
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
        EXPECT_EQ(rig.secrets.lookups, 0);
    }
    {
        SCOPED_TRACE("protected storage that does not answer");
        Rig rig;
        rig.secrets.failure = "org.freedesktop.secrets was not provided by any .service files";
        rig.host.file = remembering;
        std::optional<LocalStateDocument> document = rig.load();
        ASSERT_TRUE(document);
        EXPECT_EQ(document->settings.rememberedLoginPassword, "");
        EXPECT_FALSE(document->settings.autoLoginEnabled);
        EXPECT_TRUE(rig.warnings.contains("Kitelane 无法读取系统受保护存储中记住的密码。"));
    }
}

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
    EXPECT_EQ(rig.keyValues.values.read(kLocalStateKey), "older copy");
    EXPECT_TRUE(rig.warnings.said.empty());
}

TEST(SaveLocalState, FallsBackToTheKeyValueStoreWhenTheHostRefuses) {
    Rig rig;
    rig.host.file = "previous";
    rig.host.writeFailure = "本地状态内容超过 1MB 限制";
    rig.persistence.save(documentIn("zh-CN"));
    rig.loop.runPending();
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
    EXPECT_EQ(rig.host.file->find("correct horse"), std::string::npos);

    // An unchanged password is not stored again; an emptied one is removed.
    rig.persistence.save(document);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.stores, 1);
    document.settings.rememberedLoginPassword.clear();
    rig.persistence.save(document);
    rig.loop.runPending();
    EXPECT_EQ(rig.secrets.secret, std::nullopt);
    EXPECT_TRUE(rig.warnings.said.empty());
}

TEST(SaveLocalState, WithoutProtectedStorageNothingIsRememberedAndThatIsSaid) {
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

}  // namespace
}  // namespace kl
