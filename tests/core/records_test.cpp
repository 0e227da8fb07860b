/*
 * Pins down the behaviour of the record types in the kl namespace: text lookup by locale, id
 * building, error wrapping, lifecycle and task patching, and the JSON form of the runtime state.
 * Most tests walk a table of inputs and expected results, while small builders supply a valid
 * manifest, lifecycle record or task to start from. Time and randomness come from a manual loop
 * and a seeded generator, so an id's time part can be compared exactly and its random tail by
 * length and alphabet. The JSON tests go from text to records and back to text, so they fix member
 * order and the choice between an absent and an empty member as well as the values.
 */
#include "core/records.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/manifest.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/core/test_manifests.h"

namespace kl {
namespace {

// Builds a manifest by parsing valid JSON rather than filling fields by hand, so the tests start
// from something manifestFromJson accepts. Only the id and version vary. They are the two values
// the lifecycle tests rely on, for matching a record and for filling in the latest version.
ToolManifest manifest(const std::string& id = "batch_rename",
                      const std::string& version = "1.2.0") {
    return manifestFromJson(testing::validManifestJson(id, version)).value();
}

// ---------------------------------------------------------------------------------------
// Bilingual text

TEST(Localize, FallsBackFromTheLocaleToChineseToTheFirstMemberToNothing) {
    // The lookup order is the asked locale, then zh-CN, then the first member holding a string.
    // Presence decides, not content: an empty zh-CN text is returned as it is, while a null or a
    // number is passed over as if the member were missing.
    struct Case {
        const char* text;
        const char* locale;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"zh-CN":"中","en-US":"En"})", "en-US", "En"},
        {R"({"zh-CN":"中","en-US":"En"})", "zh-CN", "中"},
        {R"({"en-US":"En"})", "zh-CN", "En"},  // only member, either locale
        {R"({"en-US":"En"})", "en-US", "En"},
        {R"({"zh-CN":"中"})", "en-US", "中"},
        {R"({"ja-JP":"日","fr-FR":"Fr"})", "en-US", "日"},  // first member in stored order
        {R"({"fr-FR":"Fr","ja-JP":"日"})", "en-US", "Fr"},
        {R"({})", "zh-CN", ""},
        {R"({"zh-CN":"","en-US":"En"})", "zh-CN", ""},  // present though empty
        {R"({"zh-CN":"中","en-US":""})", "en-US", ""},
        {R"({"en-US":null,"zh-CN":"中"})", "en-US", "中"},  // a non-string is no text
        {R"({"x":1,"fr-FR":"Fr"})", "en-US", "Fr"},
    };
    for (const Case& c : cases) {
        Json json = parseJson(c.text).value();
        // Each case goes through both overloads, once converted to LocalizedText and once straight
        // from the JSON. They have to agree, so a change to the fallback order belongs in both.
        EXPECT_EQ(localize(localizedTextFromJson(json), c.locale), c.expected)
            << c.text << " in " << c.locale;
        EXPECT_EQ(localize(json, c.locale), c.expected) << c.text << " (JSON) in " << c.locale;
    }
    // JSON that is not an object has no members to fall back to, so the result is an empty text
    // and not an error. Even a bare string is not taken as the text itself.
    for (const char* notAnObject : {"null", "\"中\"", "[\"a\"]", "3"}) {
        EXPECT_EQ(localize(parseJson(notAnObject).value(), "zh-CN"), "") << notAnObject;
    }
}

TEST(LocalizedText, KeepsMemberOrderAndExtraLocalesThroughJson) {
    // The members are deliberately not in zh-CN, en-US order, and one locale is neither of the
    // two. A reader that sorted them or kept only the known pair would fail here.
    Json stored = parseJson(R"({"en-US":"Name","ja-JP":"名前","zh-CN":"名称"})").value();
    LocalizedText text = localizedTextFromJson(stored);
    // The ASSERT ends the test when the size is wrong, which keeps front() from being called on an
    // empty list, where it is undefined.
    ASSERT_EQ(text.members.size(), 3u);
    EXPECT_EQ(text.members.front().locale, "en-US");
    // The comparison is made on text because text shows member order. That order carries meaning,
    // since localize falls back to the first member.
    EXPECT_EQ(toJsonText(toJson(text)), toJsonText(stored));
    // LocalizedText::of takes the Chinese text first and the English second, and writes them in
    // that order.
    EXPECT_EQ(toJsonText(toJson(LocalizedText::of("中", "En"))), R"({"zh-CN":"中","en-US":"En"})");
}

TEST(ToolDisplayName, UsesTheLocaleThenChineseThenThePlainName) {
    struct Case {
        const char* displayName;
        const char* locale;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"zh-CN":"批量重命名","en-US":"Batch Rename"})", "en-US", "Batch Rename"},
        {R"({"zh-CN":"批量重命名","en-US":"Batch Rename"})", "zh-CN", "批量重命名"},
        {R"({"zh-CN":"批量重命名"})", "en-US", "批量重命名"},
        // Unlike localize, no first-member fallback: the plain name stands in.
        {R"({"ja-JP":"名前"})", "en-US", "plain"},
        {R"({})", "zh-CN", "plain"},
    };
    for (const Case& c : cases) {
        // A fresh manifest for each case keeps one display name from leaking into the next. The
        // name "plain" differs from every display text in the table, so a result of "plain" can
        // only come from the last fallback.
        ToolManifest m = manifest();
        m.name = "plain";
        m.displayName = localizedTextFromJson(parseJson(c.displayName).value());
        EXPECT_EQ(toolDisplayName(m, c.locale), c.expected) << c.displayName << " " << c.locale;
    }
}

// ---------------------------------------------------------------------------------------
// Identifiers

TEST(MakeId, JoinsPrefixCleanedSubjectBase36TimeAndSixRandomCharacters) {
    // The id is prefix, subject, time and random tail joined by hyphens. ASCII letters and digits
    // of the subject stay, case included, and each other character in these cases becomes one
    // hyphen. Runs are not collapsed, so "a..b" gives "a--b".
    ManualLoop clock;  // 1780918624000 ms = "mq54ysxs" in base 36
    SeededRandom random(7);
    struct Case {
        const char* subject;
        const char* cleaned;
    };
    const Case cases[] = {
        {"batch_rename", "batch-rename"},
        {"a/b c", "a-b-c"},
        {"Keep-ALL-09", "Keep-ALL-09"},
        {"", ""},
        {"工具", "--"},  // one hyphen per character, not per byte
        {"x\xff"
         "y",
         "x-y"},  // an invalid byte counts as one character
        {"😀", "-"},
        {"a..b", "a--b"},
    };
    for (const Case& c : cases) {
        std::string id = makeId("task-install-remote", c.subject, clock, random);
        // For "batch_rename" this start is 19 + 1 + 12 + 10 = 42 characters long, so the id must
        // have 48. An empty subject still gets its separators, giving
        // "task-install-remote--mq54ysxs-".
        std::string expectedStart = std::string("task-install-remote-") + c.cleaned + "-mq54ysxs-";
        // Checking the size first proves the tail is exactly six characters, and keeps substr
        // below from throwing on an id shorter than the expected start.
        ASSERT_EQ(id.size(), expectedStart.size() + 6) << id;
        EXPECT_EQ(id.substr(0, expectedStart.size()), expectedStart);
        for (char ch : id.substr(expectedStart.size())) {
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z')) << id;
        }
    }
}

TEST(MakeId, DiffersWithinOneMillisecondAndUsesTheWholeAlphabet) {
    // The clock is never advanced, so all 2000 ids share prefix, subject and time. Only the random
    // tail can tell them apart.
    ManualLoop clock;
    SeededRandom random(42);
    std::set<std::string> ids;
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = makeId("launch", "tool", clock, random);
        ids.insert(id);
        // Each id adds six characters, 12,000 in all, which is ample for every one of the 36
        // symbols to turn up if the generator can reach them.
        for (char ch : id.substr(id.size() - 6)) {
            seen.insert(ch);
        }
    }
    // The set drops repeats, so a size of 2000 means no two ids were equal. Six symbols give 36^6,
    // about 2.18 billion tails, which makes a clash among 2000 unlikely but not impossible. A
    // different seed or a different way of drawing could in principle hit one.
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(seen.size(), 36u);
}

TEST(MakeId, WritesEarlyAndNegativeTimesInBase36) {
    SeededRandom random(1);
    // Zero has to produce the digit "0". A conversion loop that stops as soon as the value is zero
    // would write nothing and leave "p-s--".
    ManualLoop zero(0);
    EXPECT_EQ(makeId("p", "s", zero, random).substr(0, 6), "p-s-0-");
    // 36 * 36 - 1 is 1295, or 35 * 36 + 35, the largest two-digit value in base 36. It is written
    // "zz" with no padding, so the time part varies in length and ids cannot be cut at fixed
    // offsets.
    ManualLoop early(36 * 36 - 1);
    EXPECT_EQ(makeId("p", "s", early, random).substr(0, 7), "p-s-zz-");
    // A negative time keeps its minus sign in front of the digits of its magnitude: -36 becomes
    // "-10". After the separator this reads as two hyphens, so splitting an id on hyphens does not
    // reliably find its parts.
    ManualLoop before(-36);
    EXPECT_EQ(makeId("p", "s", before, random).substr(0, 8), "p-s--10-");
}

// ---------------------------------------------------------------------------------------
// Security checks and the structured error

TEST(NormalizeCheckState, KeepsTheThreeExactTextsAndMakesAnythingElsePending) {
    // Matching is exact, with no trimming and no folding of case. Whatever cannot be read counts
    // as a check not yet done, so a damaged value never turns into a pass or a failure.
    struct Case {
        const char* json;  // nullptr: no value at all
        CheckState expected;
    };
    const Case cases[] = {
        {R"("pending")", CheckState::Pending},    {R"("passed")", CheckState::Passed},
        {R"("failed")", CheckState::Failed},      {R"("PASSED")", CheckState::Pending},
        {R"("Failed")", CheckState::Pending},     {R"(" passed")", CheckState::Pending},
        {R"(true)", CheckState::Pending},         {R"(null)", CheckState::Pending},
        {R"({"passed":1})", CheckState::Pending}, {nullptr, CheckState::Pending},
    };
    for (const Case& c : cases) {
        // The function takes a pointer so that a missing member can be told from a JSON value.
        // This case has no text to parse and must be handled before the parse below.
        if (c.json == nullptr) {
            EXPECT_EQ(normalizeCheckState(nullptr), c.expected);
            continue;
        }
        Json value = parseJson(c.json).value();
        EXPECT_EQ(normalizeCheckState(&value), c.expected) << c.json;
    }
}

TEST(ToHubError, PassesAHubErrorThroughAndWrapsEveryOtherFailure) {
    // Code, message, metadata and one check are all set, so the equality checks below would notice
    // if passing the error through dropped or replaced one of them.
    HubError original;
    original.code = HubErrorCode::Sha256Mismatch;
    original.localizedMessage = LocalizedText::of("检查未通过", "Check failed");
    original.metadata = Json::object({{"actualSha256", "00"}});
    original.security.sha256 = CheckState::Failed;
    EXPECT_EQ(toHubError(original), original);
    // The same error must also survive inside an exception_ptr, as it arrives from a catch block
    // or another thread. It has to be recognised as a HubError before the general wrapping
    // applies.
    EXPECT_EQ(toHubError(std::make_exception_ptr(original)), original);
    EXPECT_EQ(original.message(), "Check failed");

    struct Case {
        HubError error;
        const char* text;
    };
    // The last two cases carry no message to read. An int does not derive from std::exception, and
    // a null exception_ptr must be caught before any rethrow, because std::rethrow_exception on
    // null is undefined.
    const Case cases[] = {
        {toHubError(std::runtime_error("socket closed")), "socket closed"},
        {toHubError("Unexpected token < in JSON"), "Unexpected token < in JSON"},
        {toHubError(std::make_exception_ptr(std::invalid_argument("bad key"))), "bad key"},
        {toHubError(std::make_exception_ptr(42)), "unknown error"},
        {toHubError(std::exception_ptr()), "unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.code, HubErrorCode::DownloadFailed) << c.text;
        EXPECT_FALSE(c.error.retryable);
        EXPECT_TRUE(c.error.security.empty());
        // The original text goes only into the metadata, under "error". The user sees one fixed
        // bilingual message whatever the cause, so the detail would be lost if the metadata were
        // dropped.
        EXPECT_EQ(c.error.metadata, Json::object({{"error", c.text}}));
        EXPECT_EQ(localize(c.error.localizedMessage, "zh-CN"),
                  "远程下载或校验流程异常，操作已停止。");
        EXPECT_EQ(c.error.message(),
                  "The remote download or verification flow failed, so the operation stopped.");
    }
}

TEST(HubError, RoundTripsThroughJsonWithOptionalMembersAbsent) {
    HubError bare = toHubError("x");
    // Wrapping always stores the cause in metadata, as the test above shows, so it has to be
    // removed here to get an error without that member.
    bare.metadata.reset();
    Json bareJson = toJson(bare);
    // An unset optional is left out of the JSON, not written as null or as an empty object.
    // Reading the shorter form back must give an equal error.
    EXPECT_FALSE(bareJson.contains("metadata"));
    EXPECT_FALSE(bareJson.contains("security"));
    EXPECT_EQ(hubErrorFromJson(bareJson), bare);

    HubError full = bare;
    full.code = HubErrorCode::SignatureInvalid;
    full.metadata = Json::object({{"signatureAlgorithm", "ed25519"}});
    full.security.signature = CheckState::Failed;
    // Comparing text fixes the member order too. Only the signature check was set, so "security"
    // holds that one member. Unlike the checks of a lifecycle record, the missing one is not
    // filled in as pending.
    EXPECT_EQ(
        toJsonText(toJson(full)),
        R"({"code":"signature-invalid","localizedMessage":{"zh-CN":"远程下载或校验流程异常，操作已停止。",)"
        R"("en-US":"The remote download or verification flow failed, so the operation stopped."},)"
        R"("metadata":{"signatureAlgorithm":"ed25519"},"retryable":false,)"
        R"("security":{"signature":"failed"}})");
    EXPECT_EQ(hubErrorFromJson(toJson(full)), full);
    // An unknown code makes the whole error unreadable. Lifecycle and task statuses behave
    // differently: there an unknown text is kept and marked as Other.
    EXPECT_EQ(hubErrorFromJson(parseJson(R"({"code":"teapot"})").value()), std::nullopt);
    EXPECT_EQ(hubErrorFromJson(Json()), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Lifecycle states

ToolLifecycleState stored(const std::string& toolId, ToolStatusKind status,
                          const std::string& latest, std::optional<std::string> installed = {}) {
    // Checks and lastStartedAt keep their defaults. Tests use the result as an expected value as
    // well as an input, so comparing against it also checks that those fields were not touched.
    ToolLifecycleState state;
    state.toolId = toolId;
    state.status = status;
    state.latestVersion = latest;
    state.installedVersion = std::move(installed);
    return state;
}

TEST(LifecycleStateFor, ReadsTheFirstRecordOfTheToolOrTheDefault) {
    const ToolManifest m = manifest("batch_rename", "1.2.0");
    // The default record takes its id and latest version from the manifest, and is available, not
    // installed and never started.
    ToolLifecycleState defaults = defaultLifecycleState(m);
    EXPECT_EQ(defaults.toolId, "batch_rename");
    EXPECT_EQ(defaults.status, ToolStatusKind::Available);
    EXPECT_EQ(defaults.latestVersion, "1.2.0");
    EXPECT_EQ(defaults.security, SecurityChecks{});
    EXPECT_FALSE(defaults.installedVersion || defaults.lastStartedAt);

    struct Case {
        const char* name;
        std::vector<ToolLifecycleState> states;
        ToolLifecycleState expected;
    };
    // A stored latest version wins over the manifest's, even when it is older: "1.0.0" stays
    // although the manifest says "1.2.0". Only an empty one is filled in. With two records for one
    // tool the first counts, whatever the second says.
    const Case cases[] = {
        {"no record", {stored("other", ToolStatusKind::Installed, "9")}, defaults},
        {"stored latest kept although the catalogue differs",
         {stored("batch_rename", ToolStatusKind::Installed, "1.0.0", "1.0.0")},
         stored("batch_rename", ToolStatusKind::Installed, "1.0.0", "1.0.0")},
        {"empty latest filled",
         {stored("batch_rename", ToolStatusKind::Failed, "")},
         stored("batch_rename", ToolStatusKind::Failed, "1.2.0")},
        {"first of two records",
         {stored("batch_rename", ToolStatusKind::Running, "1"),
          stored("batch_rename", ToolStatusKind::Failed, "2")},
         stored("batch_rename", ToolStatusKind::Running, "1")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lifecycleStateFor(c.states, m), c.expected) << c.name;
    }
}

TEST(LifecycleStateFor, NormalisesStoredChecksWhenRead) {
    // The first record spells one check in capitals and the second has no checks at all. Both come
    // out usable: "PASSED" falls back to pending, and the missing block equals default checks.
    Json states = parseJson(R"([
        {"toolId":"batch_rename","status":"installed","latestVersion":"1.0.0",
         "security":{"sha256":"PASSED","signature":"passed"}},
        {"toolId":"receipt","status":"installed","latestVersion":"1.0.0"}])")
                      .value();
    std::vector<ToolLifecycleState> list;
    for (const Json& element : states) {
        list.push_back(lifecycleStateFromJson(element).value());
    }
    ToolLifecycleState first = lifecycleStateFor(list, manifest("batch_rename"));
    EXPECT_EQ(first.security.sha256, CheckState::Pending);
    EXPECT_EQ(first.security.signature, CheckState::Passed);
    EXPECT_EQ(lifecycleStateFor(list, manifest("receipt")).security, SecurityChecks{});
}

TEST(UpsertLifecycleState, AppliesThePatchInPlaceOrAppendsFromTheDefault) {
    // The manifest's version is newer than the installed record's, so the results show whether a
    // value came from the old record, the patch or the default.
    const ToolManifest m = manifest("batch_rename", "1.2.0");
    ToolLifecycleState installed =
        stored("batch_rename", ToolStatusKind::Installed, "1.0.0", "1.0.0");
    installed.lastStartedAt = "2026-06-08T11:37:04.000Z";
    installed.security = {CheckState::Passed, CheckState::Passed};
    const ToolLifecycleState before = stored("a", ToolStatusKind::Available, "1");
    const ToolLifecycleState after = stored("z", ToolStatusKind::Available, "1");

    // No record: appended at the end, built from the default.
    {
        // Only the status is set in the patch. The version "1.2.0" in the result therefore comes
        // from the default record built from the manifest, on which the patch is then applied.
        LifecyclePatch patch;
        patch.status = ToolStatusKind::Downloading;
        auto result = upsertLifecycleState({before}, m, patch);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0], before);
        EXPECT_EQ(result[1], stored("batch_rename", ToolStatusKind::Downloading, "1.2.0"));
    }
    // Uninstall: clears installedVersion, sets the rest, keeps lastStartedAt, keeps order.
    {
        LifecyclePatch patch;
        patch.status = ToolStatusKind::Available;
        patch.latestVersion = "1.2.0";
        // A patch field has three states: unset keeps the old value, a value replaces it, and
        // kClear removes it. Leaving this line out would keep "1.0.0" as installed after an
        // uninstall.
        patch.installedVersion = kClear;
        patch.security = {CheckState::Pending, CheckState::Pending};
        auto result = upsertLifecycleState({before, installed, after}, m, patch);
        ASSERT_EQ(result.size(), 3u);
        EXPECT_EQ(result[0], before);
        EXPECT_EQ(result[2], after);
        // The patch sets both checks to pending, which is also the default, so stored() needs no
        // adjustment for them. Only lastStartedAt, which the patch does not name, has to be
        // carried over from the old record.
        ToolLifecycleState expected = stored("batch_rename", ToolStatusKind::Available, "1.2.0");
        expected.lastStartedAt = installed.lastStartedAt;
        EXPECT_EQ(result[1], expected);
        EXPECT_FALSE(toJson(result[1]).contains("installedVersion"));
    }
    // Security merged member by member; members not named stay.
    {
        LifecyclePatch patch;
        // The signature is not set in the patch, so it stays passed: {passed, passed} becomes
        // {failed, passed}. Replacing the checks as a whole would lose it.
        patch.security.sha256 = CheckState::Failed;
        auto result = upsertLifecycleState({installed}, m, patch);
        EXPECT_EQ(result[0].security, (SecurityChecks{CheckState::Failed, CheckState::Passed}));
        EXPECT_EQ(result[0].installedVersion, "1.0.0");
        EXPECT_EQ(result[0].status, ToolStatusKind::Installed);
    }
    // Only the first of duplicate records changes.
    {
        LifecyclePatch patch;
        patch.installedVersion = "2.0.0";
        patch.lastStartedAt = "2026-06-09T00:00:00.000Z";
        // The duplicate has the same tool id and comes second. Changing only the first record
        // matches lifecycleStateFor, which reads the first, so a later read sees what was just
        // written.
        ToolLifecycleState duplicate = stored("batch_rename", ToolStatusKind::Failed, "0.1");
        auto result = upsertLifecycleState({installed, duplicate}, m, patch);
        EXPECT_EQ(result[0].installedVersion, "2.0.0");
        EXPECT_EQ(result[0].lastStartedAt, "2026-06-09T00:00:00.000Z");
        EXPECT_EQ(result[1], duplicate);
    }
}

// ---------------------------------------------------------------------------------------
// Download tasks

DownloadTask task(const std::string& id, TaskStatusKind status) {
    // Kind, byte and percent counters, retry counts and checks stay at their defaults. The two
    // equal timestamps are the baseline that patches are compared against.
    DownloadTask t;
    t.id = id;
    t.toolId = "batch_rename";
    t.version = "1.2.0";
    t.platform = "windows";
    t.packageUrl = "https://example.test/p.zip";
    t.sizeBytes = 1024;
    t.sourceMode = "remote";
    t.status = status;
    t.createdAt = t.updatedAt = "2026-06-08T11:37:04.000Z";
    return t;
}

TEST(IsActiveTaskStatus, HoldsForTheFiveRunningStatusesOnly) {
    struct Case {
        const char* text;
        bool active;
    };
    // An active status is one of exactly five texts. The match depends on case, so "Queued" is not
    // active, and neither is an empty text.
    const Case cases[] = {
        {"queued", true},          {"downloading", true},
        {"verifyingSha256", true}, {"verifyingSignature", true},
        {"installing", true},      {"completed", false},
        {"failed", false},         {"paused", false},
        {"Queued", false},         {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isActiveTaskStatus(TaskStatus::fromText(c.text)), c.active) << c.text;
    }
}

TEST(PatchTask, ChangesOnlyTheNamedTaskAndMergesItsChecks) {
    HubRuntimeState state = emptyRuntimeState();
    // The task to be patched sits between two others and already has an error message and one
    // passed check. This lets the test see both what a patch keeps and whether the neighbours stay
    // as they were.
    DownloadTask failedOnce = task("t1", TaskStatusKind::Queued);
    failedOnce.errorMessage = LocalizedText::of("下载失败", "Download failed");
    failedOnce.security = {CheckState::Passed, CheckState::Pending};
    state.downloadTasks = {task("t0", TaskStatusKind::Downloading), failedOnce,
                           task("t2", TaskStatusKind::Completed)};

    TaskPatch nothingMatches;
    nothingMatches.status = TaskStatusKind::Failed;
    // An id that matches no task gives back an equal state. No task is appended, unlike
    // upsertLifecycleState, which adds a record when it finds none.
    EXPECT_EQ(patchTask(state, "missing", nothingMatches), state);

    TaskPatch patch;
    patch.status = TaskStatusKind::Completed;
    patch.downloadedBytes = 1024;
    patch.progressPercent = 100;
    // Only the signature is named. With the sha256 check already passed on the task, the merge
    // must end with both passed.
    patch.security.signature = CheckState::Passed;
    patch.updatedAt = "2026-06-08T11:40:00.000Z";
    patch.completedAt = "2026-06-08T11:40:00.000Z";
    HubRuntimeState next = patchTask(state, "t1", patch);

    EXPECT_EQ(next.downloadTasks[0], state.downloadTasks[0]);
    EXPECT_EQ(next.downloadTasks[2], state.downloadTasks[2]);
    const DownloadTask& changed = next.downloadTasks[1];
    EXPECT_EQ(changed.status, TaskStatusKind::Completed);
    EXPECT_EQ(changed.downloadedBytes, 1024);
    EXPECT_EQ(changed.progressPercent, 100);
    EXPECT_EQ(changed.security, (SecurityChecks{CheckState::Passed, CheckState::Passed}));
    EXPECT_EQ(changed.errorMessage, failedOnce.errorMessage);  // kept: the patch carries none
    EXPECT_EQ(changed.completedAt, "2026-06-08T11:40:00.000Z");
    EXPECT_EQ(changed.retryCount, 0);
    EXPECT_EQ(changed.createdAt, failedOnce.createdAt);
    // The input is untouched.
    EXPECT_EQ(state.downloadTasks[1], failedOnce);

    TaskPatch retry;
    retry.errorMessage = LocalizedText::of("再次失败", "Failed again");
    retry.retryCount = 2;
    // This patch is applied to the original state, not to the completed one above. A message in
    // the patch replaces the old message, whereas leaving it unset keeps it.
    EXPECT_EQ(patchTask(state, "t1", retry).downloadTasks[1].errorMessage, retry.errorMessage);
}

// ---------------------------------------------------------------------------------------
// JSON of the runtime state

// A runtime section as this code writes it: every record kind, optional members both present
// and absent, a fractional size, statuses this build does not know.
constexpr const char* kStoredRuntime =
    R"({"auditLogs":[)"
    R"({"id":"log-download-batch-rename-mq54ysxs-4f9q1z","category":"download","level":"error",)"
    R"("message":{"zh-CN":"下载失败","en-US":"Download failed"},"metadata":{"error":"HTTP 404","errorCode":"download-failed"},)"
    R"("status":"failed","taskId":"task-install-remote-batch-rename-mq54ysxs-abcdef",)"
    R"("timestamp":"2026-06-08T11:37:04.000Z","toolId":"batch_rename"},)"
    R"({"id":"log-audit-hub-mq54ysxs-000000","category":"audit","level":"info",)"
    R"("message":{"zh-CN":"同步","en-US":"Synced","ja-JP":"同期"},"status":"skipped",)"
    R"("timestamp":"2026-06-08T11:37:03.000Z"}],)"
    R"("downloadTasks":[)"
    R"({"id":"task-install-remote-batch-rename-mq54ysxs-abcdef","kind":"install","toolId":"batch_rename",)"
    R"("version":"1.2.0","platform":"windows","packageUrl":"https://example.test/p.zip","sizeBytes":1024,)"
    R"("sourceMode":"remote","status":"failed","downloadedBytes":0,"progressPercent":0,"retryCount":2,)"
    R"("maxRetries":2,"security":{"sha256":"pending","signature":"pending"},)"
    R"("errorMessage":{"zh-CN":"下载失败","en-US":"Download failed"},)"
    R"("createdAt":"2026-06-08T11:37:00.000Z","updatedAt":"2026-06-08T11:37:04.000Z"},)"
    R"({"id":"task-update-remote-ocr-mq54ysxs-zzzzzz","kind":"update","toolId":"ocr","version":"2.0.0",)"
    R"("platform":"windows","packageUrl":"https://example.test/o.zip","sizeBytes":1536.5,)"
    R"("sourceMode":"remote","status":"resting","downloadedBytes":12345678901,"progressPercent":100,)"
    R"("retryCount":0,"maxRetries":2,"security":{"sha256":"passed","signature":"passed"},)"
    R"("createdAt":"2026-06-08T11:30:00.000Z","updatedAt":"2026-06-08T11:31:00.000Z",)"
    R"("completedAt":"2026-06-08T11:31:00.000Z"}],)"
    R"("launchSessions":[)"
    R"({"id":"launch-ocr-mq54ysxs-123456","toolId":"ocr","entryCommand":"ocr.exe","launchArgs":["--a","b c"],)"
    R"("status":"running","createdAt":"2026-06-08T11:32:00.000Z","lastHeartbeatAt":"2026-06-08T11:32:01.000Z"},)"
    R"({"id":"launch-ocr-mq54ysxs-654321","toolId":"ocr","entryCommand":"ocr.exe","launchArgs":[],)"
    R"("status":"launching","createdAt":"2026-06-08T11:31:30.000Z"}],)"
    R"("lifecycleStates":[)"
    R"({"toolId":"ocr","status":"running","latestVersion":"2.0.0","installedVersion":"2.0.0",)"
    R"("lastStartedAt":"2026-06-08T11:32:01.000Z","security":{"sha256":"passed","signature":"passed"}},)"
    R"({"toolId":"batch_rename","status":"hibernating","latestVersion":"1.2.0",)"
    R"("security":{"sha256":"failed","signature":"pending"}}]})";

// The stored text must match the writer's output character for character, including member order
// and the form of numbers. Adding or reordering a written member means changing that constant as
// well.
TEST(RuntimeStateJson, RoundTripsAWrittenStateExactly) {
    Json stored = parseJson(kStoredRuntime).value();
    HubRuntimeState state = runtimeStateFromJson(stored);
    ASSERT_EQ(state.auditLogs.size(), 2u);
    ASSERT_EQ(state.downloadTasks.size(), 2u);
    ASSERT_EQ(state.launchSessions.size(), 2u);
    ASSERT_EQ(state.lifecycleStates.size(), 2u);
    // The byte count 12345678901 does not fit in 32 bits and the size 1536.5 is not whole. Both
    // must come back unchanged, while a whole size such as 1024 is written without a decimal
    // point.
    EXPECT_EQ(toJsonText(toJson(state)), kStoredRuntime);

    // Unknown values are kept and recognisable as unknown.
    EXPECT_EQ(state.lifecycleStates[1].status, ToolStatusKind::Other);
    // The original text is kept beside the Other marker, so writing the state again does not
    // overwrite a status this build cannot interpret.
    EXPECT_EQ(state.lifecycleStates[1].status.text(), "hibernating");
    EXPECT_EQ(state.downloadTasks[1].status, TaskStatusKind::Other);
    EXPECT_FALSE(isActiveTaskStatus(state.downloadTasks[1].status));
    EXPECT_EQ(state.auditLogs[1].category, LogCategoryKind::Other);
    EXPECT_EQ(state.downloadTasks[1].sizeBytes, 1536.5);
    EXPECT_EQ(runtimeStateFromJson(toJson(state)), state);
}

TEST(RuntimeStateJson, EmptyStateHasFourEmptyLists) {
    EXPECT_EQ(toJsonText(toJson(emptyRuntimeState())),
              R"({"auditLogs":[],"downloadTasks":[],"launchSessions":[],"lifecycleStates":[]})");
    // Reading never fails on a wrong shape. A document that is not an object gives an empty state,
    // and a list member of another type gives an empty list.
    for (const char* text : {"null", "3", "\"runtime\"", "[]", "true",
                             R"({"auditLogs":{},"downloadTasks":"x","launchSessions":null})"}) {
        EXPECT_EQ(runtimeStateFromJson(parseJson(text).value()), emptyRuntimeState()) << text;
    }
}

// Each element is read alone (as the only element of its list) and written again.
TEST(RuntimeStateJson, ReadsMalformedRecordsWithTheirFallbacksOrLeavesThemOut) {
    struct Case {
        const char* list;
        const char* element;
        const char* written;  // nullptr: the element is left out
    };
    // Fallbacks differ by field. An unknown task kind becomes "install", whereas an unknown status
    // text is kept and only a non-string status is replaced. A retry count of 1.6 rounds to 2, and
    // a progress of 140 is cut to 100, but a byte count of -3 stays because only progress has
    // limits.
    const Case cases[] = {
        // Elements that cannot be identified are left out.
        {"lifecycleStates", R"(null)", nullptr},
        {"lifecycleStates", R"("installed")", nullptr},
        {"lifecycleStates", R"({"status":"installed"})", nullptr},
        {"lifecycleStates", R"({"toolId":7})", nullptr},
        {"downloadTasks", R"({"id":"t","toolId":null})", nullptr},
        {"downloadTasks", R"([1,2])", nullptr},
        {"launchSessions", R"({"toolId":"ocr"})", nullptr},
        {"auditLogs", R"({"timestamp":"2026-06-08T11:37:04.000Z"})", nullptr},
        // Lifecycle: status → available, latestVersion → "", empty or wrong optionals absent,
        // checks normalised.
        {"lifecycleStates",
         R"({"toolId":"a","status":3,"latestVersion":null,"installedVersion":"","lastStartedAt":5,)"
         R"("security":"passed","extra":1})",
         R"({"toolId":"a","status":"available","latestVersion":"","security":{"sha256":"pending","signature":"pending"}})"},
        {"lifecycleStates",
         R"({"toolId":"a","status":"notInstalled","security":{"sha256":"passed"}})",
         R"({"toolId":"a","status":"notInstalled","latestVersion":"","security":{"sha256":"passed","signature":"pending"}})"},
        // Task: kind → install, status → failed, numbers → 0 / 2, progress held in 0..100,
        // errorMessage without texts → absent.
        {"downloadTasks",
         R"({"id":"t","toolId":"a","kind":"reinstall","sizeBytes":"1024","downloadedBytes":-3,)"
         R"("progressPercent":140,"retryCount":1.6,"maxRetries":null,"errorMessage":{},)"
         R"("completedAt":"","security":null})",
         R"({"id":"t","kind":"install","toolId":"a","version":"","platform":"","packageUrl":"",)"
         R"("sizeBytes":0,"sourceMode":"","status":"failed","downloadedBytes":-3,"progressPercent":100,)"
         R"("retryCount":2,"maxRetries":2,"security":{"sha256":"pending","signature":"pending"},)"
         R"("createdAt":"","updatedAt":""})"},
        {"downloadTasks",
         R"({"id":"t","toolId":"a","status":"queued","progressPercent":-5,"errorMessage":"oops"})",
         R"({"id":"t","kind":"install","toolId":"a","version":"","platform":"","packageUrl":"",)"
         R"("sizeBytes":0,"sourceMode":"","status":"queued","downloadedBytes":0,"progressPercent":0,)"
         R"("retryCount":0,"maxRetries":2,"security":{"sha256":"pending","signature":"pending"},)"
         R"("createdAt":"","updatedAt":""})"},
        // Launch: non-string arguments left out, status → launching.
        {"launchSessions",
         R"({"id":"l","toolId":"a","launchArgs":["x",1,null,"y"],"status":false})",
         R"({"id":"l","toolId":"a","entryCommand":"","launchArgs":["x","y"],"status":"launching","createdAt":""})"},
        {"launchSessions", R"({"id":"l","toolId":"a","launchArgs":"x","lastHeartbeatAt":null})",
         R"({"id":"l","toolId":"a","entryCommand":"","launchArgs":[],"status":"launching","createdAt":""})"},
        // Log: an unreadable level follows the status; metadata that is not an object and an
        // empty taskId are absent; a message that is not an object has no texts.
        {"auditLogs",
         R"({"id":"e","status":"failed","level":"warn","metadata":[1],"taskId":"","message":"x"})",
         R"({"id":"e","category":"","level":"error","message":{},"status":"failed","timestamp":""})"},
        {"auditLogs",
         R"({"id":"e","category":"launch","status":"started","level":"info","timestamp":1})",
         R"({"id":"e","category":"launch","level":"info","message":{},"status":"started","timestamp":""})"},
    };
    for (const Case& c : cases) {
        Json document = Json::object();
        // The document holds just the one list under test. The other three are missing, which
        // reads as empty, so nothing else can affect the result.
        document[c.list] = Json::array({parseJson(c.element).value()});
        Json written = toJson(runtimeStateFromJson(document))[c.list];
        if (c.written == nullptr) {
            EXPECT_TRUE(written.empty()) << c.element;
        } else {
            // The ASSERT guards the index below: with an empty list there would be no element 0 to
            // compare.
            ASSERT_EQ(written.size(), 1u) << c.element;
            EXPECT_EQ(toJsonText(written[0]), c.written) << c.element;
        }
    }
}

TEST(RuntimeStateJson, KeepsReadableElementsAroundUnreadableOnesInOrder) {
    Json document =
        parseJson(R"({"lifecycleStates":[{"toolId":"a"},42,{"toolId":"b"},null,{"toolId":"c"}]})")
            .value();
    // A bad element is skipped without ending the list, so five elements give three records.
    // Positions close up, with "c" moving from index 4 to 2, so an index into the stored list does
    // not identify a record after reading.
    HubRuntimeState state = runtimeStateFromJson(document);
    ASSERT_EQ(state.lifecycleStates.size(), 3u);
    EXPECT_EQ(state.lifecycleStates[0].toolId, "a");
    EXPECT_EQ(state.lifecycleStates[1].toolId, "b");
    EXPECT_EQ(state.lifecycleStates[2].toolId, "c");
}

}  // namespace
}  // namespace kl
