/*
 * Checks the pure functions behind the hub's stored state: building the configuration, cleaning a
 * parsed document, composing and serializing a new one, and choosing the device id, account state
 * and first locale. Most tests are tables that start from one sound input, change a single part
 * and compare the result with fixed values. The account, device id and locale cases also go
 * through a small in-memory key/value store, because those functions read or write keys there.
 * Time and randomness come from ManualLoop and SeededRandom, so timestamps and ids can be asserted
 * without the real clock.
 */
#include "core/local_state.h"

#include <functional>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "base/time.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/state/fakes.h"

namespace kl {
namespace {

// The sanitizer tests compare loaded settings with these values, so they must match the addresses
// and channel in storedDocument. The document case that overwrites the build values relies on them
// being different from what it writes.
HubConfig testConfig() {
    return makeHubConfig({"https://catalog.test/kitelane/tools/stable/manifests.json",
                          "https://account.test",
                          "-----BEGIN PUBLIC KEY-----\nAA\n-----END "
                          "PUBLIC KEY-----",
                          "stable"});
}

// A sound stored document; the cases below change one part of it.
Json storedDocument() {
    // Anonymous status, an empty password and autoLoginEnabled true are chosen together: unless a
    // case supplies a password, cleaning this document turns automatic sign-in off. Each list
    // holds one entry, so a test can tell a list that survived from one that was emptied. Changing
    // a value here shifts the starting point of every case that calls this function.
    return parseJson(R"({
      "authorization": {"apiMode": "remote",
                        "auth": {"deviceId": "KL-WIN-0123456789ABCDEF", "status": "anonymous"}},
      "runtime": {
        "auditLogs": [{"id": "log-1", "category": "update", "level": "info",
                       "message": {"zh-CN": "中", "en-US": "En"}, "status": "succeeded",
                       "timestamp": "2026-06-01T10:00:00.000Z"}],
        "downloadTasks": [{"id": "task-1", "toolId": "ocr", "status": "completed"}],
        "launchSessions": [{"id": "launch-1", "toolId": "ocr", "status": "running"}],
        "lifecycleStates": [{"toolId": "ocr", "status": "installed", "latestVersion": "1.0.0",
                             "installedVersion": "1.0.0"}]
      },
      "settings": {
        "locale": "en-US", "themeMode": "system", "rememberLoginPassword": true,
        "rememberedLoginEmail": "ada@example.com", "rememberedLoginPassword": "",
        "autoLoginEnabled": true, "remoteAuthorizationAccessToken": "",
        "remoteManifestUrl": "https://catalog.test/kitelane/tools/stable/manifests.json",
        "remoteAuthorizationBaseUrl": "https://account.test", "releaseChannel": "stable"
      },
      "updatedAt": "2026-06-01T10:00:00.000Z",
      "version": 1
    })")
        .value();
}

// ---------------------------------------------------------------------------------------
// HubConfig

TEST(HubConfig, TrimsBuildValuesAndFallsBackForMissingOnes) {
    // One row gives the raw build strings, in the order manifest address, account address, key,
    // channel, and then the four values expected back in that same order.
    struct Case {
        HubBuildValues values;
        const char* manifestUrl;
        const char* accountUrl;
        const char* key;
        const char* channel;
    };
    // A value made of whitespace must give the same result as an empty one, so trimming has to
    // come before the fallback is chosen: " \n\t" first shrinks to nothing and then becomes the
    // default address. The key has no fallback and stays empty, while a missing channel becomes
    // "stable".
    const Case cases[] = {
        {{"  https://c.test/m.json\n", "\thttps://a.test ", " PEM\n", " beta "},
         "https://c.test/m.json",
         "https://a.test",
         "PEM",
         "beta"},
        {{"", "", "", ""},
         "https://catalog.kitelane.app/kitelane/tools/stable/manifests.json",
         "http://127.0.0.1:3008",
         "",
         "stable"},
        {{" \n\t", "   ", " \n ", "\t"},
         "https://catalog.kitelane.app/kitelane/tools/stable/manifests.json",
         "http://127.0.0.1:3008",
         "",
         "stable"},
    };
    for (const Case& c : cases) {
        HubConfig config = makeHubConfig(c.values);
        EXPECT_EQ(config.remoteManifestUrl, c.manifestUrl);
        EXPECT_EQ(config.remoteAuthorizationBaseUrl, c.accountUrl);
        EXPECT_EQ(config.trustedSignaturePublicKeyPem, c.key);
        // The first row expects "beta" from " beta ", so an unfamiliar-looking channel is passed
        // through after trimming and is not replaced by "stable".
        EXPECT_EQ(config.releaseChannel, c.channel);
        // The fixed values are not build inputs.
        EXPECT_TRUE(config.autoUpdateOnLaunch);
        EXPECT_EQ(config.signatureVerificationMode, "strict");
        EXPECT_EQ(config.authorizationSourceMode, "remote");
        EXPECT_EQ(config.manifestSourceMode, "remote");
        EXPECT_EQ(config.logLevel, "standard");
    }
}

TEST(HubConfig, TheDemoBuildTrustsItsGeneratedEd25519Key) {
    // The expected addresses and key belong to one build configuration. GTEST_SKIP returns from
    // the test at once, so under another configuration the assertions below do not run and the
    // test is reported as skipped, not failed.
    if (builtConfigurationName() != "demo") {
        GTEST_SKIP() << "built with the " << builtConfigurationName() << " configuration";
    }
    HubConfig config = builtHubConfig();
    EXPECT_EQ(config.remoteAuthorizationBaseUrl, "http://127.0.0.1:3008");
    EXPECT_EQ(config.remoteManifestUrl,
              "http://127.0.0.1:3008/kitelane/tools/stable/manifests.json");
    // An Ed25519 SubjectPublicKeyInfo is 44 bytes of DER: 60 characters of Base64, whose
    // first ones encode the fixed algorithm prefix 30 2a 30 05 06 03 2b 65 70.
    std::smatch match;
    // regex_match has to cover the whole string, so a line break left after the END line would
    // fail here as well. The Base64 body must also sit on one line, since the character class
    // holds no newline.
    std::regex pem("^-----BEGIN PUBLIC KEY-----\\n([A-Za-z0-9+/=]+)\\n-----END PUBLIC KEY-----$");
    ASSERT_TRUE(std::regex_match(config.trustedSignaturePublicKeyPem, match, pem))
        << config.trustedSignaturePublicKeyPem;
    // Sub-match 1 is the Base64 body. It refers into the string held by config, so config has to
    // stay alive and unchanged while match is read.
    EXPECT_EQ(match[1].length(), 60);
    // Twelve Base64 characters carry 12 x 6 = 72 bits, exactly nine bytes, so this comparison ends
    // on a byte boundary and does not depend on the key bytes that follow the prefix.
    EXPECT_EQ(match[1].str().substr(0, 12), "MCowBQYDK2Vw");
}

// ---------------------------------------------------------------------------------------
// sanitizeLocalState

TEST(SanitizeLocalState, DropsTheWholeDocumentWhenItsFrameIsWrong) {
    // Each row damages the frame in one way: the version, the settings object, the locale, the
    // runtime object or the authorization object. A wrong locale counts as frame damage and costs
    // the whole document, whereas a wrong theme in the next test is merely replaced by a default.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    const Case cases[] = {
        {"version 2", [](Json& d) { d["version"] = 2; }},
        {"version \"1\"", [](Json& d) { d["version"] = "1"; }},
        {"version missing", [](Json& d) { d.erase("version"); }},
        {"version true", [](Json& d) { d["version"] = true; }},
        {"settings missing", [](Json& d) { d.erase("settings"); }},
        {"settings an array", [](Json& d) { d["settings"] = Json::array(); }},
        {"French locale", [](Json& d) { d["settings"]["locale"] = "fr-FR"; }},
        {"locale lower case", [](Json& d) { d["settings"]["locale"] = "en-us"; }},
        {"locale a number", [](Json& d) { d["settings"]["locale"] = 7; }},
        {"runtime an array", [](Json& d) { d["runtime"] = Json::array(); }},
        {"runtime missing", [](Json& d) { d.erase("runtime"); }},
        {"authorization a string", [](Json& d) { d["authorization"] = "remote"; }},
        {"authorization null", [](Json& d) { d["authorization"] = nullptr; }},
        {"not an object", [](Json& d) { d = Json::array({d}); }},
    };
    ManualLoop clock;
    for (const Case& c : cases) {
        // A fresh copy for each row keeps the changes from adding up; with a shared document, a
        // later row could pass because of an earlier row's damage.
        Json document = storedDocument();
        c.change(document);
        EXPECT_EQ(sanitizeLocalState(document, testConfig(), clock), std::nullopt) << c.name;
    }
    Json wholeOne = storedDocument();
    // The version is compared as a number: 1.0 is accepted as 1, while the string "1" and the
    // boolean true are rejected in the table above. Without this check, a stricter integer test
    // could drop documents whose writer used a floating-point number.
    wholeOne["version"] = 1.0;
    EXPECT_NE(sanitizeLocalState(wholeOne, testConfig(), clock), std::nullopt);
}

// Loaded settings are merged from three sources: the document for the user's choices, testConfig
// for the build values, and an optional password argument for the protected copy. The rows show
// which source wins and how a value of the wrong type is replaced without dropping the document.
// Automatic sign-in survives only when remembering is on, the e-mail is not blank and some
// password is present.
TEST(SanitizeLocalState, TakesOnlyTheUsersChoicesFromStoredSettings) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        // An empty optional stands for no protected copy being handed in. The password in the
        // document may then be used, as the first row shows with "plain-secret".
        std::optional<std::string> protectedPassword;
        std::function<void(const HubSettings&)> check;
    };
    const Case cases[] = {
        {"sound document with a plain password",
         [](Json& d) { d["settings"]["rememberedLoginPassword"] = "plain-secret"; }, std::nullopt,
         [](const HubSettings& s) {
             EXPECT_EQ(s.locale, "en-US");
             EXPECT_EQ(s.themeMode, "system");
             EXPECT_TRUE(s.rememberLoginPassword);
             EXPECT_EQ(s.rememberedLoginEmail, "ada@example.com");
             EXPECT_EQ(s.rememberedLoginPassword, "plain-secret");
             EXPECT_TRUE(s.autoLoginEnabled);
         }},
        {"the protected copy wins over a plain one",
         [](Json& d) { d["settings"]["rememberedLoginPassword"] = "plain"; }, "protected",
         [](const HubSettings& s) { EXPECT_EQ(s.rememberedLoginPassword, "protected"); }},
        {"protected copy without a plain one", [](Json&) {}, "protected",
         [](const HubSettings& s) {
             EXPECT_EQ(s.rememberedLoginPassword, "protected");
             EXPECT_TRUE(s.autoLoginEnabled);
         }},
        {"no password anywhere turns automatic sign-in off", [](Json&) {}, std::nullopt,
         [](const HubSettings& s) {
             EXPECT_EQ(s.rememberedLoginPassword, "");
             // The document asks for automatic sign-in, but its password is "" and no protected
             // copy is given, so the flag is lowered. The e-mail stays, because remembering itself
             // is still on.
             EXPECT_FALSE(s.autoLoginEnabled);
             EXPECT_EQ(s.rememberedLoginEmail, "ada@example.com");
         }},
        {"remember written as a string counts as false",
         [](Json& d) {
             d["settings"]["rememberLoginPassword"] = "true";
             d["settings"]["rememberedLoginPassword"] = "plain";
         },
         "protected",
         [](const HubSettings& s) {
             // The text "true" is not the boolean true, so remembering is off. That clears the
             // e-mail and both passwords, including the "protected" value passed as an argument,
             // and with them automatic sign-in.
             EXPECT_FALSE(s.rememberLoginPassword);
             EXPECT_EQ(s.rememberedLoginEmail, "");
             EXPECT_EQ(s.rememberedLoginPassword, "");
             EXPECT_FALSE(s.autoLoginEnabled);
         }},
        {"automatic sign-in without remembering",
         [](Json& d) {
             d["settings"]["rememberLoginPassword"] = false;
             d["settings"]["rememberedLoginPassword"] = "plain";
         },
         std::nullopt,
         [](const HubSettings& s) {
             // The stored flag is still true in this row. Turning remembering off is enough to
             // lower it, and the plain password in the document is discarded too.
             EXPECT_FALSE(s.autoLoginEnabled);
             EXPECT_EQ(s.rememberedLoginPassword, "");
         }},
        {"blank e-mail is kept but stops automatic sign-in",
         [](Json& d) {
             d["settings"]["rememberedLoginEmail"] = "   ";
             d["settings"]["rememberedLoginPassword"] = "plain";
         },
         std::nullopt,
         [](const HubSettings& s) {
             // Three spaces are returned untouched, yet they count as no e-mail when automatic
             // sign-in is decided. Trimming the stored value would break the first check, and
             // testing it merely for emptiness would break the second.
             EXPECT_EQ(s.rememberedLoginEmail, "   ");
             EXPECT_FALSE(s.autoLoginEnabled);
         }},
        {"automatic sign-in written as 1",
         [](Json& d) {
             d["settings"]["autoLoginEnabled"] = 1;
             d["settings"]["rememberedLoginPassword"] = "plain";
         },
         std::nullopt, [](const HubSettings& s) { EXPECT_FALSE(s.autoLoginEnabled); }},
        {"remembered values of the wrong type",
         [](Json& d) {
             d["settings"]["rememberedLoginEmail"] = 42;
             d["settings"]["rememberedLoginPassword"] = Json::array({"x"});
         },
         std::nullopt,
         [](const HubSettings& s) {
             // Wrong types damage just the fields they belong to: the number and the array each
             // become an empty string, while remembering stays on. Automatic sign-in then falls
             // because neither an e-mail nor a password is left.
             EXPECT_TRUE(s.rememberLoginPassword);
             EXPECT_EQ(s.rememberedLoginEmail, "");
             EXPECT_EQ(s.rememberedLoginPassword, "");
             EXPECT_FALSE(s.autoLoginEnabled);
         }},
        {"unknown theme", [](Json& d) { d["settings"]["themeMode"] = "dark"; }, std::nullopt,
         [](const HubSettings& s) { EXPECT_EQ(s.themeMode, "light"); }},
        {"theme of the wrong type", [](Json& d) { d["settings"]["themeMode"] = true; },
         std::nullopt, [](const HubSettings& s) { EXPECT_EQ(s.themeMode, "light"); }},
        {"download limits as chosen",
         [](Json& d) {
             d["settings"]["maxParallelDownloads"] = 4;
             d["settings"]["downloadSpeedLimitBytesPerSecond"] = 1048576;
         },
         std::nullopt,
         [](const HubSettings& s) {
             EXPECT_EQ(s.maxParallelDownloads, 4);
             EXPECT_EQ(s.downloadSpeedLimitBytesPerSecond, 1048576u);
         }},
        {"download limits out of range or of the wrong type",
         [](Json& d) {
             d["settings"]["maxParallelDownloads"] = 0;
             d["settings"]["downloadSpeedLimitBytesPerSecond"] = 100;
         },
         std::nullopt,
         [](const HubSettings& s) {
             // Both numbers have the right type but lie outside the accepted range, so each goes
             // back to its default on its own: 0 parallel downloads becomes 2, and a limit of 100
             // becomes 0. They are not clamped to the nearest accepted value.
             EXPECT_EQ(s.maxParallelDownloads, 2);
             EXPECT_EQ(s.downloadSpeedLimitBytesPerSecond, 0u);
         }},
        {"download limits of the wrong type",
         [](Json& d) {
             d["settings"]["maxParallelDownloads"] = "9";
             d["settings"]["downloadSpeedLimitBytesPerSecond"] = -2048.5;
         },
         std::nullopt,
         [](const HubSettings& s) {
             // The string "9" is not converted to a number, and the negative fraction must not
             // wrap into a huge unsigned value; both fields take the same defaults as out-of-range
             // numbers do.
             EXPECT_EQ(s.maxParallelDownloads, 2);
             EXPECT_EQ(s.downloadSpeedLimitBytesPerSecond, 0u);
         }},
        {"build values and the token are never taken from the document",
         [](Json& d) {
             d["settings"]["remoteAuthorizationAccessToken"] = "stolen-token";
             d["settings"]["remoteManifestUrl"] = "https://evil.test/m.json";
             d["settings"]["remoteAuthorizationBaseUrl"] = "http://evil.test";
             d["settings"]["trustedSignaturePublicKeyPem"] = "EVIL KEY";
             d["settings"]["releaseChannel"] = "internal";
             d["settings"]["autoUpdateOnLaunch"] = false;
             d["settings"]["signatureVerificationMode"] = "off";
         },
         std::nullopt,
         [](const HubSettings& s) {
             // The expected values come from the configuration and not from literals, so the row
             // shows that whatever the document claims is replaced by the build's own settings.
             // The access token has no such source and comes back empty.
             HubConfig config = testConfig();
             EXPECT_EQ(s.remoteAuthorizationAccessToken, "");
             EXPECT_EQ(s.remoteManifestUrl, config.remoteManifestUrl);
             EXPECT_EQ(s.remoteAuthorizationBaseUrl, config.remoteAuthorizationBaseUrl);
             EXPECT_EQ(s.trustedSignaturePublicKeyPem, config.trustedSignaturePublicKeyPem);
             EXPECT_EQ(s.releaseChannel, "stable");
             EXPECT_TRUE(s.autoUpdateOnLaunch);
             EXPECT_EQ(s.signatureVerificationMode, "strict");
         }},
    };
    ManualLoop clock;
    for (const Case& c : cases) {
        // The assertions run inside the row's check function, which does not know the row's name;
        // the trace adds it to any failure reported from there.
        SCOPED_TRACE(c.name);
        Json document = storedDocument();
        c.change(document);
        std::optional<LocalStateDocument> loaded =
            sanitizeLocalState(document, testConfig(), clock, c.protectedPassword);
        // The assertion must stop the test on an empty result, because the next line dereferences
        // it.
        ASSERT_TRUE(loaded);
        c.check(loaded->settings);
    }
}

// Each runtime list is read separately, so a broken one becomes empty while its neighbours keep
// their entries. Elements are filtered one by one inside a list that is otherwise readable.
TEST(SanitizeLocalState, ReadsEachRuntimeListOnItsOwn) {
    ManualLoop clock;
    Json document = storedDocument();
    document["runtime"]["auditLogs"] = "not a list";
    document["runtime"]["launchSessions"] = Json::array({1, "x", nullptr});
    Json tasks = Json::array();
    // The generated tasks carry just an id and a tool id. All 5000 are expected back, so a missing
    // status or progress does not make an entry unreadable, and any limit on the length of the
    // list has to be applied elsewhere.
    for (int i = 0; i < 5000; ++i) {
        tasks.push_back({{"id", "task-" + std::to_string(i)}, {"toolId", "ocr"}});
    }
    document["runtime"]["downloadTasks"] = tasks;

    std::optional<LocalStateDocument> loaded = sanitizeLocalState(document, testConfig(), clock);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->runtime.auditLogs.empty());
    EXPECT_TRUE(loaded->runtime.launchSessions.empty());     // no readable element
    EXPECT_EQ(loaded->runtime.downloadTasks.size(), 5000u);  // not cut here
    // This list was left alone in the document. Its entry shows that the damaged lists beside it
    // did not cost the sound one.
    ASSERT_EQ(loaded->runtime.lifecycleStates.size(), 1u);
    EXPECT_EQ(loaded->runtime.lifecycleStates[0].installedVersion, "1.0.0");
    // The section is handed on without being interpreted; normalizeAccountState, tested further
    // down, decides what may be restored from it.
    EXPECT_EQ(loaded->authorization, document["authorization"]);  // as stored
    EXPECT_EQ(loaded->updatedAt, "2026-06-01T10:00:00.000Z");

    // A timestamp of the wrong type does not invalidate the document. The number 17 is replaced by
    // the current time of the clock passed in, so the result still carries a usable time.
    document["updatedAt"] = 17;
    EXPECT_EQ(sanitizeLocalState(document, testConfig(), clock)->updatedAt,
              isoTimestamp(clock.nowMs()));
}

// ---------------------------------------------------------------------------------------
// composeLocalState and the written text

TEST(ComposeLocalState, WritesCompactJsonInMemberOrderWithoutSecrets) {
    // The clock is not advanced, so composing takes ManualLoop's starting time, which is the
    // 11:37:04 value expected in the text below.
    ManualLoop clock;
    HubSettings settings = defaultSettings(testConfig(), "en-US");
    settings.remoteAuthorizationAccessToken = "token-of-this-run";
    settings.rememberLoginPassword = true;
    settings.rememberedLoginEmail = "ada@example.com";
    // The line break in the password makes the later search for '\n' stricter, and the distinctive
    // "pa55" can be searched for in the written text without matching anything else.
    settings.rememberedLoginPassword = "pa55 word\n";
    AccountState account = anonymousAccountState("KL-WIN-0123456789ABCDEF");
    account.auth.status = "expired";
    account.auth.accountLabel = LocalizedText::of("阿达", "Ada");
    HubRuntimeState runtime;
    runtime.lifecycleStates.push_back(
        {"ocr", ToolStatusKind::Installed, "1.0.0", "1.0.0", std::nullopt, {}});

    LocalStateDocument document = composeLocalState(account, runtime, settings, clock);
    EXPECT_EQ(document.settings.remoteAuthorizationAccessToken, "");
    // The password stays in memory, for protected storage.
    EXPECT_EQ(document.settings.rememberedLoginPassword, "pa55 word\n");

    std::string text = localStateText(document);
    // The absence of a raw line break shows that the writer does not indent. Both secrets are then
    // searched for in the whole text, which would also catch a copy that slipped into a section
    // other than settings.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("token-of-this-run"), std::string::npos);
    EXPECT_EQ(text.find("pa55"), std::string::npos);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test. It fixes the member order inside authorization, which the list of top-level
    // names below does not cover.
    EXPECT_EQ(text.rfind(R"({"authorization":{"apiMode":"remote","auth":{"deviceId":"KL-WIN-)", 0),
              0u)
        << text;
    Json parsed = parseJson(text).value();
    std::vector<std::string> members;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        members.push_back(it.key());
    }
    // The names are in alphabetical order. Comparing the complete list also catches an extra
    // member, for example a new field that should not have been written.
    EXPECT_EQ(members, (std::vector<std::string>{"authorization", "runtime", "settings",
                                                 "updatedAt", "version"}));
    EXPECT_EQ(parsed["updatedAt"], "2026-06-08T11:37:04.000Z");
    EXPECT_EQ(parsed["version"], 1);
    EXPECT_EQ(parsed["settings"]["rememberedLoginPassword"], "");
    EXPECT_EQ(parsed["settings"]["remoteAuthorizationAccessToken"], "");
    EXPECT_EQ(parsed["authorization"]["auth"]["accountLabel"]["en-US"], "Ada");

    // Read back, the document gives the same state (the password now has to come from
    // protected storage).
    std::optional<LocalStateDocument> back =
        sanitizeLocalState(parsed, testConfig(), clock, std::string("pa55 word\n"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->runtime, runtime);
    // The access token is the one difference allowed after the round trip. The password matches
    // because it was passed separately to sanitizeLocalState; reading the text alone would give an
    // empty one and make the comparison fail.
    HubSettings expected = settings;
    expected.remoteAuthorizationAccessToken.clear();
    EXPECT_EQ(back->settings, expected);
    EXPECT_EQ(back->authorization, parsed["authorization"]);
}

// ---------------------------------------------------------------------------------------
// Device id and account state

TEST(DeviceId, ValidityPattern) {
    // After "KL-" come 8 to 40 characters from upper-case letters, digits and hyphens. In
    // "KL-WIN-0123456789ABCDEF" that part is "WIN-" plus 16 digits, 20 in all. The rows step over
    // both limits by one and also try a trailing line break, which a pattern that searches or ends
    // loosely could let through.
    struct Case {
        const char* id;
        bool valid;
    };
    const Case cases[] = {
        {"KL-WIN-0123456789ABCDEF", true},
        {"KL-ABCDEFGH", true},                                    // 8 after "KL-"
        {"KL-ABCDEFG", false},                                    // 7
        {"KL-12345", false},                                      // 5
        {"KL-WIN-0123456789abcdef", false},                       // lower case
        {"KL-0123456789012345678901234567890123456789", true},    // 40
        {"KL-01234567890123456789012345678901234567890", false},  // 41
        {"kl-WIN-0123456789ABCDEF", false},
        {"XKL-WIN-0123456789ABCDEF", false},
        {"KL-WIN-0123456789ABCDE_", false},
        {"KL-WIN-0123456789ABCDEF\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidDeviceId(c.id), c.valid) << c.id;
    }
}

TEST(DeviceId, NewIdsComeFromAVersion4Uuid) {
    SeededRandom random(7);
    // Sixteen hexadecimal digits follow the prefix, with a fixed 4 in the thirteenth place. That
    // is where a version 4 UUID holds its version digit once the hyphens are removed, so the id is
    // made of the first half of the UUID in upper case.
    std::regex form("^KL-WIN-[0-9A-F]{12}4[0-9A-F]{3}$");
    std::string first = newDeviceId(random);
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(isValidDeviceId(first));
    // The second call goes on with the same generator, so it must differ from the first although
    // the seed makes the whole run repeatable.
    EXPECT_NE(newDeviceId(random), first);
}

// currentDeviceId both reads and writes: a valid stored id is returned, and otherwise a new one is
// made and stored before it is returned. The checks look into store.values, the store behind the
// one that can be told to fail, to see what was really kept.
TEST(DeviceId, CurrentKeepsAValidStoredIdAndReplacesAnythingElse) {
    SeededRandom random(1);
    testing::Warnings warnings;
    testing::FlakyKeyValueStore store;
    LocalKeyValues keyValues(&store, warnings.sink());

    std::string made = currentDeviceId(keyValues, random);
    EXPECT_EQ(store.values.read(kDeviceIdKey), made);
    EXPECT_EQ(currentDeviceId(keyValues, random), made);

    // "KL-short" breaks the pattern twice, with lower-case letters and with just five characters
    // after "KL-". It has to be overwritten in the store and not merely ignored, or the next call
    // would produce yet another id.
    ASSERT_TRUE(store.values.write(kDeviceIdKey, "KL-short"));
    std::string replaced = currentDeviceId(keyValues, random);
    EXPECT_NE(replaced, "KL-short");
    EXPECT_EQ(store.values.read(kDeviceIdKey), replaced);

    // A store that cannot keep anything gives a new id every time, and says so.
    store.failWrites = true;
    // Reads have to fail as well. With failing writes alone, the id stored a moment ago would
    // still be found, and both calls below would return it.
    store.failReads = true;
    std::string a = currentDeviceId(keyValues, random);
    std::string b = currentDeviceId(keyValues, random);
    EXPECT_NE(a, b);
    // Two calls give two warnings, although each of them failed to read and to write: the failed
    // write is reported and the failed read is not.
    ASSERT_EQ(warnings.said.size(), 2u);
    EXPECT_EQ(warnings.said[0].first, "Kitelane 浏览器存储写入失败。");
    EXPECT_EQ(warnings.said[0].second, "disk full");
}

// The origin decides how far a section is trusted. A signed-in status counts when it comes from a
// service reply, but from the stored document it becomes "anonymous" and loses its label, while
// "expired" is kept from the document with its label. An invalid or missing device id falls back
// to the one in the key/value store, and a different apiMode discards the whole section, status
// included.
TEST(NormalizeAccountState, FromTheDocumentAndFromTheService) {
    const std::string kept = "KL-WIN-AAAAAAAAAAAAAAAA";
    struct Case {
        const char* name;
        const char* section;
        AccountOrigin origin;
        std::string deviceId;
        const char* status;
        bool hasLabel;
    };
    const Case cases[] = {
        {"stored signed-in status is not restored",
         R"({"apiMode":"remote","auth":{"deviceId":"KL-WIN-1111111111111111",
             "status":"remote-authenticated","accountLabel":{"en-US":"Ada"}}})",
         AccountOrigin::StoredDocument, "KL-WIN-1111111111111111", "anonymous", false},
        {"signed-in status from the service is taken",
         R"({"apiMode":"remote","auth":{"deviceId":"KL-SERVER-ISSUED-01",
             "status":"remote-authenticated","accountLabel":{"en-US":"Ada"}},"token":"x"})",
         AccountOrigin::ServiceReply, "KL-SERVER-ISSUED-01", "remote-authenticated", true},
        {"expired with a label survives a restart",
         R"({"apiMode":"remote","auth":{"deviceId":"KL-WIN-1111111111111111",
             "status":"expired","accountLabel":{"zh-CN":"阿达","en-US":"Ada"}}})",
         AccountOrigin::StoredDocument, "KL-WIN-1111111111111111", "expired", true},
        {"another api mode", R"({"apiMode":"local","auth":{"status":"expired"}})",
         AccountOrigin::StoredDocument, kept, "anonymous", false},
        {"five characters after KL- is no id",
         R"({"apiMode":"remote","auth":{"deviceId":"KL-12345","status":"expired"}})",
         AccountOrigin::StoredDocument, kept, "expired", false},
        {"lower-case id", R"({"apiMode":"remote","auth":{"deviceId":"KL-win-1111111111111111"}})",
         AccountOrigin::StoredDocument, kept, "anonymous", false},
        {"no auth", R"({"apiMode":"remote"})", AccountOrigin::StoredDocument, kept, "anonymous",
         false},
        {"auth not an object", R"({"apiMode":"remote","auth":"KL-WIN-1111111111111111"})",
         AccountOrigin::StoredDocument, kept, "anonymous", false},
        {"wrong member types",
         R"({"apiMode":"remote","auth":{"deviceId":5,"status":false,"accountLabel":"Ada"}})",
         AccountOrigin::StoredDocument, kept, "anonymous", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeededRandom random(3);
        MemoryKeyValueStore store;
        // The stored id is put in place before each call so that two outcomes can be told apart: a
        // section without a usable id must return this one, and a section with a valid id must
        // replace it in the store, as the last check of the loop verifies.
        ASSERT_TRUE(store.write(kDeviceIdKey, kept));
        // No warning sink is given; these cases do not make the store fail.
        LocalKeyValues keyValues(&store, nullptr);
        AccountState account =
            normalizeAccountState(parseJson(c.section).value(), c.origin, keyValues, random);
        EXPECT_EQ(account.apiMode, "remote");
        EXPECT_EQ(account.auth.deviceId, c.deviceId);
        EXPECT_EQ(account.auth.status, c.status);
        EXPECT_EQ(account.auth.accountLabel.has_value(), c.hasLabel);
        // The id in use is the one the key/value store keeps.
        EXPECT_EQ(store.read(kDeviceIdKey), c.deviceId);
    }
}

// ---------------------------------------------------------------------------------------
// initialLocale

TEST(InitialLocale, DocumentCopyThenLocaleKeyThenChinese) {
    // The two optionals are the stored texts of the document key and the locale key. An empty
    // optional leaves the key unwritten, which is a different case from an unreadable or
    // unsupported value.
    struct Case {
        std::optional<std::string> document;
        std::optional<std::string> locale;
        const char* expected;
    };
    // The second row's document has no version, runtime or authorization and would be rejected by
    // sanitizeLocalState, yet its locale is used: here just that one member is looked up. An
    // unsupported "fr-FR" moves the choice on to the locale key and then to "zh-CN".
    const Case cases[] = {
        {std::nullopt, std::nullopt, "zh-CN"},
        {R"({"settings":{"locale":"en-US"}})", "zh-CN", "en-US"},
        {R"({"settings":{"locale":"fr-FR"}})", "en-US", "en-US"},
        {"{not json", "en-US", "en-US"},
        {R"({"settings":"en-US"})", std::nullopt, "zh-CN"},
        {std::nullopt, "fr-FR", "zh-CN"},
        {std::nullopt, "en-US", "en-US"},
    };
    for (const Case& c : cases) {
        MemoryKeyValueStore store;
        if (c.document) {
            ASSERT_TRUE(store.write(kLocalStateKey, *c.document));
        }
        if (c.locale) {
            ASSERT_TRUE(store.write(kLocaleKey, *c.locale));
        }
        testing::Warnings warnings;
        EXPECT_EQ(initialLocale(LocalKeyValues(&store, warnings.sink())), c.expected)
            << c.document.value_or("-") << " / " << c.locale.value_or("-");
        EXPECT_TRUE(warnings.said.empty());  // a parse failure here is silent
    }
    // A missing store and a missing warning sink are both allowed, so the locale can be chosen
    // when there is no key/value storage at all.
    EXPECT_EQ(initialLocale(LocalKeyValues(nullptr, nullptr)), "zh-CN");
}

// ---------------------------------------------------------------------------------------
// Interrupted downloads

DownloadTask task(std::string id, std::string toolId, TaskStatus status) {
    // The progress of 40 and the old timestamp are markers. The test below uses them to see which
    // fields endInterruptedTasks changed and which it left alone.
    DownloadTask t;
    t.id = std::move(id);
    t.toolId = std::move(toolId);
    t.status = std::move(status);
    t.progressPercent = 40;
    t.updatedAt = "2026-06-01T10:00:00.000Z";
    return t;
}

TEST(EndInterruptedTasks, FailsActiveTasksAndTheirFirstInstalls) {
    ManualLoop clock;
    HubRuntimeState runtime;
    // The first three tasks are the active ones, and the loop below depends on that order. The
    // rest cover finished, failed and paused tasks and a status text that is no known kind, which
    // must come back unchanged as "resting".
    runtime.downloadTasks = {
        task("t-queued", "a", TaskStatusKind::Queued),
        task("t-downloading", "b", TaskStatusKind::Downloading),
        task("t-sha", "c", TaskStatusKind::VerifyingSha256),
        task("t-done", "d", TaskStatusKind::Completed),
        task("t-failed", "e", TaskStatusKind::Failed),
        task("t-unknown", "f", TaskStatus::fromText("resting")),
        task("t-paused", "h", TaskStatusKind::Paused),
    };
    // Tools a, b and c belong to the interrupted tasks. Only b has a version in the fourth place,
    // so its download was an update and it can return to installed; a and c had nothing to return
    // to and become failed. Tool g has no task, and task f has no tool entry, so neither side may
    // assume a partner.
    runtime.lifecycleStates = {
        {"a", ToolStatusKind::Downloading, "1.0", std::nullopt, std::nullopt, {}},
        {"b", ToolStatusKind::Downloading, "2.0", "1.0", std::nullopt, {}},
        {"c", ToolStatusKind::Downloading, "1.0", std::nullopt, std::nullopt, {}},
        {"d", ToolStatusKind::Installed, "1.0", "1.0", std::nullopt, {}},
        {"e", ToolStatusKind::Failed, "1.0", std::nullopt, std::nullopt, {}},
        {"g", ToolStatusKind::Running, "1.0", "1.0", std::nullopt, {}},
        {"h", ToolStatusKind::Downloading, "1.0", std::nullopt, std::nullopt, {}},
    };

    HubRuntimeState mended = endInterruptedTasks(runtime, clock);
    // A paused task waits for the user across the restart, and its tool stays downloading.
    const char* statuses[] = {"failed", "failed",  "failed", "completed",
                              "failed", "resting", "paused"};
    ASSERT_EQ(mended.downloadTasks.size(), std::size(statuses));
    for (std::size_t i = 0; i < mended.downloadTasks.size(); ++i) {
        const DownloadTask& t = mended.downloadTasks[i];
        EXPECT_EQ(t.status.text(), statuses[i]) << t.id;
        // The task that had already failed sits at index 4 and must keep its old time and get no
        // message, although its final status text is the same as that of the first three.
        bool interrupted = i < 3;
        EXPECT_EQ(t.errorMessage.has_value(), interrupted) << t.id;
        EXPECT_EQ(t.updatedAt,
                  interrupted ? "2026-06-08T11:37:04.000Z" : "2026-06-01T10:00:00.000Z");
        // The progress is kept even for a task that has just been failed.
        EXPECT_EQ(t.progressPercent, 40);
    }
    EXPECT_EQ(*mended.downloadTasks[0].errorMessage,
              LocalizedText::of("下载因 Hub 关闭而中断，请重试。",
                                "The download was interrupted because the Hub was closed. "
                                "Please try again."));
    // These are in the order of the lifecycle list, which is not that of the tasks: after e come g
    // and h. The second entry is the update that falls back to the installed version.
    const char* tools[] = {"failed", "installed", "failed",     "installed",
                           "failed", "running",   "downloading"};
    ASSERT_EQ(mended.lifecycleStates.size(), std::size(tools));
    for (std::size_t i = 0; i < mended.lifecycleStates.size(); ++i) {
        EXPECT_EQ(mended.lifecycleStates[i].status.text(), tools[i])
            << mended.lifecycleStates[i].toolId;
    }
    EXPECT_EQ(mended.auditLogs, runtime.auditLogs);

    // Nothing interrupted: the same state (paused tasks and their tools included).
    EXPECT_EQ(endInterruptedTasks(mended, clock), mended);
}

}  // namespace
}  // namespace kl
