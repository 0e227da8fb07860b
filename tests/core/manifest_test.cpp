/*
 * Checks the rules by which JSON entries become tool manifests, and that every route to a manifest
 * agrees. Most tests take the valid fixture entry from validManifestJson, change one detail and
 * look at the outcome, so a failure points at a single rule. The same expectations are put to the
 * validators, the conversion of one entry, the list parser for a parsed document and the list
 * parser for raw text. Equality of manifests is tested as well: it has to notice differences in
 * the JSON entry that the typed fields don't show.
 */
#include "core/manifest.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/test_manifests.h"

namespace kl {
namespace {

using testing::validManifestJson;

// Meant for literals known to parse: the result is unwrapped without looking at the error, so a
// test of malformed text has to call parseJson itself.
Json json(const char* text) {
    return parseJson(text).value();
}

// Each case edits a fresh copy of the fixture, and the validator and the converter must give the
// same verdict on it. A new rule needs a row here for the value it accepts as well as for the one
// it refuses.
TEST(IsValidManifest, AcceptsOrRefusesEntriesByTheRules) {
    struct Case {
        const char* name;
        // Edits the entry in place. It is a std::function rather than a plain function pointer
        // because some cases capture the macOS package below.
        std::function<void(Json&)> change;
        bool valid;
    };
    // Carries every package member with a value of the right type, so the case holding only this
    // package is refused for its platform and not for a missing member.
    const Json macos = json(R"({"platform":"macos","downloadUrl":"u","sizeBytes":1,"sha256":"s",
        "signature":"g","signatureAlgorithm":"ed25519","entryCommand":"e","launchArgs":[]})");
    const Case cases[] = {
        {"the fixture", [](Json&) {}, true},
        {"empty strings",
         [](Json& m) {
             // Text members have to be present and be strings, but may be empty. The null and
             // missing cases further down are the other side of this rule.
             m["id"] = "";
             m["minimumHubVersion"] = "";
         },
         true},
        {"extra members",
         [](Json& m) {
             m["x-internal"] = {{"a", 1}};
             m["packages"][0]["x"] = 1;
         },
         true},
        {"no capabilities", [](Json& m) { m["aiCapabilities"] = Json::array(); }, true},
        {"beta channel", [](Json& m) { m["updatePolicy"]["channel"] = "beta"; }, true},
        {"internal channel", [](Json& m) { m["updatePolicy"]["channel"] = "internal"; }, true},
        {"rsa-pss", [](Json& m) { m["packages"][0]["signatureAlgorithm"] = "rsa-pss-sha256"; },
         true},
        {"fractional size", [](Json& m) { m["packages"][0]["sizeBytes"] = 10.5; }, true},
        {"unvalidated list elements",
         [](Json& m) {
             // These three members have to be arrays, yet their elements aren't checked.
             // Capabilities are stricter: a single bad one refuses the entire entry.
             m["supportedPlatforms"] = Json::array({1, nullptr});
             m["permissions"] = Json::array({Json::object()});
             m["changelog"] = Json::array({"plain", 3});
         },
         true},
        {"extra locale in texts", [](Json& m) { m["displayName"]["ja-JP"] = "名前"; }, true},
        {"macos first, windows second",
         [&](Json& m) { m["packages"].insert(m["packages"].begin(), macos); }, true},
        {"only a macos package", [&](Json& m) { m["packages"] = Json::array({macos}); }, false},
        {"no packages", [](Json& m) { m["packages"] = Json::array(); }, false},
        {"packages not an array", [](Json& m) { m["packages"] = m["packages"][0]; }, false},
        {"size as text", [](Json& m) { m["packages"][0]["sizeBytes"] = "1024"; }, false},
        {"algorithm in capitals",
         [](Json& m) { m["packages"][0]["signatureAlgorithm"] = "Ed25519"; }, false},
        {"unknown algorithm", [](Json& m) { m["packages"][0]["signatureAlgorithm"] = "sha1"; },
         false},
        {"platform in capitals", [](Json& m) { m["packages"][0]["platform"] = "Windows"; }, false},
        {"launchArgs missing", [](Json& m) { m["packages"][0].erase("launchArgs"); }, false},
        {"signature null", [](Json& m) { m["packages"][0]["signature"] = nullptr; }, false},
        {"package is null", [](Json& m) { m["packages"] = Json::array({nullptr}); }, false},
        {"capability label without en-US",
         [](Json& m) { m["aiCapabilities"][0]["label"].erase("en-US"); }, false},
        {"one bad capability among good ones",
         [](Json& m) {
             // The label is complete, so the numeric id alone makes this capability invalid. The
             // fixture's good capability stays in front of it and doesn't save the entry.
             m["aiCapabilities"].push_back(json(R"({"id":2,"label":{"zh-CN":"a","en-US":"b"}})"));
         },
         false},
        {"capability not an object", [](Json& m) { m["aiCapabilities"] = Json::array({"ocr"}); },
         false},
        {"capabilities missing", [](Json& m) { m.erase("aiCapabilities"); }, false},
        {"channel in capitals", [](Json& m) { m["updatePolicy"]["channel"] = "Stable"; }, false},
        {"channel missing", [](Json& m) { m["updatePolicy"] = Json::object(); }, false},
        {"updatePolicy not an object", [](Json& m) { m["updatePolicy"] = "stable"; }, false},
        {"displayName a plain string", [](Json& m) { m["displayName"] = "Batch"; }, false},
        {"summary zh-CN null", [](Json& m) { m["summary"]["zh-CN"] = nullptr; }, false},
        {"version a number", [](Json& m) { m["version"] = 1.2; }, false},
        {"id null", [](Json& m) { m["id"] = nullptr; }, false},
        {"iconKey missing", [](Json& m) { m.erase("iconKey"); }, false},
        {"minimumHubVersion missing", [](Json& m) { m.erase("minimumHubVersion"); }, false},
        {"changelog an object", [](Json& m) { m["changelog"] = Json::object(); }, false},
        {"permissions missing", [](Json& m) { m.erase("permissions"); }, false},
        {"supportedPlatforms a string", [](Json& m) { m["supportedPlatforms"] = "windows"; },
         false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one change never leaks into the next.
        Json entry = validManifestJson();
        c.change(entry);
        EXPECT_EQ(isValidManifest(entry), c.valid) << c.name;
        // Conversion has to succeed exactly when validation does. Otherwise a caller that
        // validates first could still end up without a manifest.
        EXPECT_EQ(manifestFromJson(entry).has_value(), c.valid) << c.name;
    }
    // The root itself may have the wrong type, and even an object without members has to give a
    // plain refusal.
    for (const char* notAnEntry : {"null", "[]", "\"manifest\"", "0", "{}"}) {
        EXPECT_FALSE(isValidManifest(json(notAnEntry))) << notAnEntry;
    }
}

// Both zh-CN and en-US must be strings, though empty ones will do. Further locales are ignored,
// whatever their type: the fr-FR number passes.
TEST(IsLocalizedText, NeedsBothLocalesAsStrings) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({"zh-CN":"a","en-US":"b"})", true},
        {R"({"en-US":"","zh-CN":"","fr-FR":3})", true},
        {R"({"zh-CN":"a"})", false},
        {R"({"zh-CN":"a","en-US":null})", false},
        {R"({"zh-CN":["a"],"en-US":"b"})", false},
        {R"(null)", false},
        {R"(["zh-CN","en-US"])", false},
        {R"("text")", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLocalizedText(json(c.text)), c.valid) << c.text;
    }
    // A capability needs a string id, which may be empty, and a label that is itself a localized
    // text.
    EXPECT_TRUE(isValidCapability(json(R"({"id":"","label":{"zh-CN":"a","en-US":"b"}})")));
    EXPECT_FALSE(isValidCapability(json(R"({"label":{"zh-CN":"a","en-US":"b"}})")));
    EXPECT_FALSE(isValidCapability(json(R"({"id":"x","label":"b"})")));
    EXPECT_FALSE(isValidCapability(json("null")));
}

TEST(ParseManifestList, ReadsBothDocumentShapesAndDropsInvalidEntries) {
    Json invalid = validManifestJson("broken");
    // One wrongly typed member in its package is enough to make the whole entry drop out of the
    // list.
    invalid["packages"][0]["sizeBytes"] = "1024";
    // Of six elements three survive, in their document order: the broken entry, the number and the
    // null go without disturbing their neighbours.
    Json entries = Json::array({validManifestJson("a"), invalid, 42, nullptr,
                                validManifestJson("b"), validManifestJson("c")});

    auto ids = [](const std::vector<ToolManifest>& manifests) {
        std::vector<std::string> result;
        for (const auto& m : manifests) {
            result.push_back(m.id);
        }
        return result;
    };
    const std::vector<std::string> expected{"a", "b", "c"};
    Json wrapped = Json::object(
        {{"generatedAt", "2026-06-01T00:00:00.000Z"}, {"manifests", entries}, {"other", true}});
    EXPECT_EQ(ids(parseManifestList(entries)), expected);
    EXPECT_EQ(ids(parseManifestList(wrapped)), expected);
    // Compares whole manifests, not just ids, so the wrapper object must leave no trace in the
    // entries read from it.
    EXPECT_EQ(parseManifestList(entries), parseManifestList(wrapped));
    // Moving the document in gives the same manifests.
    EXPECT_EQ(parseManifestList(Json(wrapped)), parseManifestList(wrapped));

    // A document without an array of entries gives an empty list, not an error: a wrong root type,
    // a missing member and a manifests member of another type all end the same way.
    for (const char* empty : {R"({"manifests":{"a":1}})", R"({"manifests":null})", R"({})", "42",
                              R"("manifests")", "null", "[]", R"({"items":[]})"}) {
        EXPECT_TRUE(parseManifestList(json(empty)).empty()) << empty;
    }
}

TEST(ParseManifestList, TellsEntriesApartAndKeepsAReadableTypedView) {
    // The entry stays valid but gains three things the typed fields can't hold in full: an unknown
    // member, a number among the platforms and a plain string in the changelog.
    Json entry = validManifestJson();
    entry["x-vendor"] = {{"rating", 5}};
    entry["supportedPlatforms"] = Json::array({"windows", 3, "macos"});
    entry["changelog"].push_back("not a text");
    std::vector<ToolManifest> manifests = parseManifestList(Json::array({entry}));
    ASSERT_EQ(manifests.size(), 1u);
    const ToolManifest& m = manifests[0];

    // Only checked for being set, not for a particular value, so the way the digest is computed
    // can change without touching this test.
    EXPECT_NE(m.entryDigest, 0u);
    EXPECT_EQ(m.id, "batch_rename");
    EXPECT_EQ(m.name, "Batch Rename");
    EXPECT_EQ(localize(m.displayName, "zh-CN"), "批量重命名");
    EXPECT_EQ(localize(m.summary, "en-US"), "Rename files by rules");
    EXPECT_EQ(m.category, "files");
    EXPECT_EQ(m.version, "1.2.0");
    EXPECT_EQ(m.publisher, "Kitelane");
    // The number between the two platforms is dropped, so the typed list is shorter than the JSON
    // array.
    EXPECT_EQ(m.supportedPlatforms, (std::vector<std::string>{"windows", "macos"}));
    EXPECT_EQ(m.permissions, std::vector<std::string>{"directory:read"});
    ASSERT_EQ(m.aiCapabilities.size(), 1u);
    EXPECT_EQ(m.aiCapabilities[0].id, "rules");
    EXPECT_EQ(localize(m.aiCapabilities[0].label, "en-US"), "Rules");
    EXPECT_EQ(m.minimumHubVersion, "0.1.0");
    EXPECT_EQ(m.channel, ReleaseChannel::Stable);
    // Unlike a bad platform, a bad changelog element keeps its place: two elements in, two out,
    // and the second localizes to an empty text.
    ASSERT_EQ(m.changelog.size(), 2u);
    EXPECT_EQ(localize(m.changelog[0], "en-US"), "First release");
    EXPECT_EQ(localize(m.changelog[1], "en-US"), "");
    EXPECT_EQ(m.iconKey, "batch-rename");

    const ToolPackage& package = windowsPackage(m);
    EXPECT_EQ(package.platform, "windows");
    EXPECT_EQ(package.downloadUrl, "https://example.test/batch_rename.zip");
    EXPECT_EQ(package.sizeBytes, 1024);
    EXPECT_EQ(package.sha256, "ABCDEF");
    EXPECT_EQ(package.signature, "base64:c2ln");
    EXPECT_EQ(package.signatureAlgorithm, SignatureAlgorithm::Ed25519);
    EXPECT_EQ(package.entryCommand, "batch_rename.exe");
    EXPECT_EQ(package.launchArgs, std::vector<std::string>{"--hub"});

    ToolManifest copy = m;
    EXPECT_EQ(copy, m);

    // Another arrival of the same entry is the same manifest; an entry that differs only in
    // members the typed view leaves out is not.
    EXPECT_EQ(manifestFromJson(entry).value(), m);
    for (auto change : std::vector<std::function<void(Json&)>>{
             [](Json& e) { e["x-vendor"]["rating"] = 4; },
             [](Json& e) { e["supportedPlatforms"][1] = 4; },
             [](Json& e) {
                 // This package is incomplete, having only a platform, but the fixture's Windows
                 // package still makes the entry valid.
                 e["packages"].push_back({{"platform", "macos"}});
             },
             // The same members in another order: another entry as it arrived.
             [](Json& e) {
                 // The copy has to be taken before the erase. Adding the member again puts it at
                 // the end, which makes a different entry only as long as Json keeps members in
                 // insertion order.
                 Json id = e["id"];
                 e.erase("id");
                 e["id"] = id;
             },
         }) {
        Json changed = entry;
        change(changed);
        // Unwrapping relies on each change above leaving the entry valid.
        ToolManifest other = manifestFromJson(changed).value();
        // The typed platforms are equal even where the number went from 3 to 4, so the inequality
        // below has to come from something other than this list.
        EXPECT_EQ(other.supportedPlatforms, m.supportedPlatforms);
        EXPECT_NE(other, m) << changed.dump();
    }
}

TEST(ParseManifestList, CopesWithDeepNestingAndLargeDocuments) {
    // An unknown member nested as deep as the parser allows counts with the entry.
    std::string deep = std::string(kMaxJsonDepth - 3, '[') + std::string(kMaxJsonDepth - 3, ']');
    std::string text = toJsonText(validManifestJson());
    // Goes in just before the closing brace, which must be the last character of the text. The
    // outer array and the entry object add two levels to the kMaxJsonDepth - 3 of the member, so
    // the document stays within the limit.
    text.insert(text.size() - 1, R"(,"x-deep":)" + deep);
    Json document = parseJson("[" + text + "]").value();
    auto manifests = parseManifestList(document);
    ASSERT_EQ(manifests.size(), 1u);
    // The deep member is the only difference from the plain fixture, so inequality shows that it
    // was taken into account down in the entry.
    EXPECT_NE(manifests[0], manifestFromJson(validManifestJson()).value());

    // Many entries that are not manifests are skipped one by one.
    Json noise = Json::array();
    for (int i = 0; i < 100000; ++i) {
        // Alternates bare numbers with arrays holding an empty object, so that both scalars and
        // containers have to be skipped, 50000 of each.
        noise.push_back(i % 2 == 0 ? Json(i) : Json::array({Json::object()}));
    }
    noise.push_back(validManifestJson("last"));
    auto last = parseManifestList(std::move(noise));
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].id, "last");
}

// Reading a list straight from text must give what parsing the whole document first would give,
// including the odd cases: nested arrays, repeated members and members of the wrong type.
TEST(ParseManifestListText, FindsWhatTheParsedDocumentHolds) {
    const std::string a = toJsonText(validManifestJson("a"));
    const std::string b = toJsonText(validManifestJson("b"));
    const std::string invalid = R"({"id":"x","packages":[]})";
    struct Case {
        std::string text;
        std::vector<std::string> ids;
        // Empty when the member is absent and also when it isn't a string, as with the number 5
        // below.
        std::optional<std::string> generatedAt;
    };
    // In the first case b appears twice, but the copy inside a nested array doesn't count, so the
    // ids are a, b and not a, b, b. Likewise a manifests member counts only at the top level of
    // the document, not inside meta.
    const Case cases[] = {
        {"[" + a + "," + invalid + ",5,null,[" + b + "],{}," + b + "]", {"a", "b"}, std::nullopt},
        {R"({"generatedAt":"2026-06-08T11:37:04.000Z","manifests":[)" + a + "," + b + "]}",
         {"a", "b"},
         "2026-06-08T11:37:04.000Z"},
        // Members before and after the entries, one of them an array of entries by another name.
        {R"({"x":[)" + b + R"(],"manifests":[)" + a + R"(],"generatedAt":"g","y":{"z":[1]},"w":[)" +
             b + "]}",
         {"a"},
         "g"},
        {R"({"generatedAt":5,"manifests":[)" + a + "]}", {"a"}, std::nullopt},
        // A repeated member: the later one stands, as in the parsed document.
        {R"({"manifests":[)" + a + R"(],"manifests":[)" + b + "]}", {"b"}, std::nullopt},
        {R"({"manifests":[)" + a + R"(],"manifests":null})", {}, std::nullopt},
        {R"({"manifests":{"list":[)" + a + "]}}", {}, std::nullopt},
        {R"({"meta":{"manifests":[)" + a + "]}}", {}, std::nullopt},
        {"[[" + a + "]]", {}, std::nullopt},
        {"[]", {}, std::nullopt},
        {"5", {}, std::nullopt},
        {R"("manifests")", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        Result<ManifestList, std::string> list = parseManifestListText(c.text);
        // Has to be an ASSERT, since the lines below reach into the list.
        ASSERT_TRUE(list) << c.text;
        std::vector<std::string> ids;
        for (const ToolManifest& m : list->manifests) {
            ids.push_back(m.id);
        }
        EXPECT_EQ(ids, c.ids) << c.text;
        EXPECT_EQ(list->generatedAt, c.generatedAt) << c.text;
        // The same manifests, entries included, as the whole parsed document gives.
        Json document = parseJson(c.text).value();
        // The expected ids above are written by hand, while this compares complete manifests, so
        // the two routes must also agree on what equality sees beyond the typed fields.
        EXPECT_EQ(list->manifests, parseManifestList(document)) << c.text;
        EXPECT_EQ(list->generatedAt, manifestListGeneratedAt(document)) << c.text;
    }

    // Text that is not JSON fails as parseJson fails.
    for (const std::string& text :
         {std::string(), std::string("["), R"({"manifests":[)" + a + "}",
          std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')}) {
        Result<ManifestList, std::string> list = parseManifestListText(text);
        Result<Json, std::string> document = parseJson(text);
        ASSERT_FALSE(list) << text;
        ASSERT_FALSE(document) << text;
        // The message must be the same too, so callers can switch between the two routes without
        // reporting errors differently. The inputs cover empty text, unclosed brackets and nesting
        // one level too deep.
        EXPECT_EQ(list.error(), document.error());
    }
}

TEST(WindowsPackage, TakesTheFirstCompleteWindowsPackage) {
    Json entry = validManifestJson();
    // Each variant is a copy, so changing its address or members leaves the fixture's package and
    // the other variants alone.
    Json complete = entry["packages"][0];
    complete["downloadUrl"] = "https://example.test/complete.zip";
    complete["signatureAlgorithm"] = "rsa-pss-sha256";
    Json incomplete = entry["packages"][0];
    incomplete["downloadUrl"] = "https://example.test/incomplete.zip";
    // A missing member disqualifies this package only. The manifest remains valid because a
    // complete Windows package follows.
    incomplete.erase("sha256");
    Json macos = entry["packages"][0];
    macos["platform"] = "macos";
    macos["downloadUrl"] = "https://example.test/mac.zip";
    Json second = complete;
    second["downloadUrl"] = "https://example.test/second.zip";
    // The order matters: the macOS and incomplete packages come first to show that position alone
    // doesn't win, and a second complete one comes last to show that the search stops at the first
    // match.
    entry["packages"] = Json::array({macos, incomplete, complete, second});

    auto m = manifestFromJson(entry);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(windowsPackage(*m).downloadUrl, "https://example.test/complete.zip");
    // Differs from the fixture's algorithm, so it confirms that the other fields come from the
    // chosen package as well.
    EXPECT_EQ(windowsPackage(*m).signatureAlgorithm, SignatureAlgorithm::RsaPssSha256);
}

// An empty string is still a value and is told apart from an absent one. A number isn't converted,
// and a generatedAt inside an entry of a bare array isn't the document's.
TEST(ManifestListGeneratedAt, IsTheDocumentsStringMemberOnly) {
    struct Case {
        const char* document;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"manifests":[],"generatedAt":"2026-06-01T08:00:00.000Z"})",
         "2026-06-01T08:00:00.000Z"},
        {R"({"manifests":[],"generatedAt":""})", ""},
        {R"({"manifests":[],"generatedAt":1780000000000})", std::nullopt},
        {R"({"manifests":[]})", std::nullopt},
        {R"([{"generatedAt":"2026-06-01T08:00:00.000Z"}])", std::nullopt},
        {R"("2026-06-01")", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifestListGeneratedAt(json(c.document)), c.expected) << c.document;
    }
}

// No case folding and no trimming: capitals or a trailing space give no value.
TEST(ManifestEnums, MatchTextsExactly) {
    EXPECT_EQ(enumFromText<ReleaseChannel>("beta"), ReleaseChannel::Beta);
    EXPECT_EQ(enumFromText<ReleaseChannel>("BETA"), std::nullopt);
    EXPECT_EQ(enumText(ReleaseChannel::Internal), "internal");
    EXPECT_EQ(enumFromText<SignatureAlgorithm>("rsa-pss-sha256"), SignatureAlgorithm::RsaPssSha256);
    EXPECT_EQ(enumFromText<SignatureAlgorithm>("ed25519 "), std::nullopt);
}

TEST(IsValidPackage, LaunchArgumentsAreStringsOnly) {
    // An element that is not a string is not dropped quietly: the package is refused, since
    // the tool would otherwise start with arguments its publisher did not write.
    const std::pair<const char*, bool> cases[] = {
        {R"([])", true},
        {R"(["--hub", "", "two words"])", true},
        {R"(["--hub", 1])", false},
        {R"([null])", false},
        {R"(["--mode", true])", false},
        {R"([["--nested"]])", false},
        {R"([{"arg": "--x"}])", false},
        {R"("--hub")", false},
    };
    for (const auto& [args, valid] : cases) {
        SCOPED_TRACE(args);
        Json entry = validManifestJson();
        entry["packages"][0]["launchArgs"] = json(args);
        EXPECT_EQ(isValidPackage(entry["packages"][0]), valid);
        // The verdict on the package carries over to the manifest because the fixture has no other
        // complete Windows package to fall back on.
        EXPECT_EQ(isValidManifest(entry), valid);
    }

    // Beside a complete package, the one with a bad argument is passed over.
    Json entry = validManifestJson();
    Json bad = entry["packages"][0];
    bad["downloadUrl"] = "https://example.test/bad.zip";
    bad["launchArgs"] = json(R"(["--safe", 7])");
    Json good = entry["packages"][0];
    // Differs from the bad package only in the type of the second argument, the text "7" instead
    // of the number 7, so nothing else can explain which one is chosen.
    good["launchArgs"] = json(R"(["--safe", "7"])");
    entry["packages"] = Json::array({bad, good});
    auto manifest = manifestFromJson(entry);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(windowsPackage(*manifest).launchArgs, (std::vector<std::string>{"--safe", "7"}));
}

}  // namespace
}  // namespace kl
