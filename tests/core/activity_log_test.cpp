/*
 * Checks how log entries are built, ordered and bounded. The builders read a clock and a random
 * source that the caller passes in, so a manual clock makes timestamps and id prefixes
 * predictable; the level follows from the status. Merging puts new entries into a stored list by
 * the instant their timestamp denotes, newest first, and keeps 80, while sorting alone applies the
 * same bound to one list. Small helpers make entries and reduce a list to its ids, so an expected
 * order reads as a list of names.
 */
#include "core/activity_log.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "core/manifest.h"
#include "platform/manual_loop.h"
#include "platform/random.h"
#include "tests/core/test_manifests.h"

namespace kl {
namespace {

// The timestamp is taken as text and not checked, so a test can pass one that does not parse, such
// as "soon".
AuditLogEntry entry(const std::string& id, const std::string& timestamp) {
    AuditLogEntry e;
    e.id = id;
    e.category = LogCategoryKind::Download;
    e.status = LogStatusKind::Started;
    e.message = LocalizedText::of(id, id);
    e.timestamp = timestamp;
    return e;
}

std::vector<std::string> ids(const std::vector<AuditLogEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) {
        result.push_back(e.id);
    }
    return result;
}

TEST(LogEntryBuilders, FillEveryMemberFromTheArgumentsAndTheClock) {
    ManualLoop clock;
    SeededRandom random(3);
    ToolManifest manifest = manifestFromJson(testing::validManifestJson("batch_rename")).value();

    AuditLogEntry tool = toolLogEntry(
        LogCategoryKind::Install, "批量重命名 已加入安装队列",
        "Batch Rename was added to the install queue", manifest, LogStatusKind::Started, clock,
        random, "task-1", Json::object({{"sourceMode", "remote"}, {"version", "1.2.0"}}));
    // The id is built from "log", the category, the tool id with its underscore turned into a
    // hyphen, and the clock's milliseconds in base 36: 1780918624000 is mq54ysxs. Only the prefix
    // is compared, so the part after the last hyphen is left open.
    EXPECT_EQ(tool.id.rfind("log-install-batch-rename-mq54ysxs-", 0), 0u) << tool.id;
    EXPECT_EQ(tool.category, LogCategoryKind::Install);
    EXPECT_EQ(tool.level, LogLevel::Info);
    EXPECT_EQ(tool.message, LocalizedText::of("批量重命名 已加入安装队列",
                                              "Batch Rename was added to the install queue"));
    EXPECT_EQ(tool.metadata, Json::object({{"sourceMode", "remote"}, {"version", "1.2.0"}}));
    EXPECT_EQ(tool.status, LogStatusKind::Started);
    EXPECT_EQ(tool.taskId, "task-1");
    EXPECT_EQ(tool.timestamp, "2026-06-08T11:37:04.000Z");
    EXPECT_EQ(tool.toolId, "batch_rename");

    AuditLogEntry bare = toolLogEntry(LogCategoryKind::Launch, "打开", "Opened", manifest,
                                      LogStatusKind::Succeeded, clock, random);
    // Absent optionals must be left out of the JSON, not written as null.
    Json bareJson = toJson(bare);
    EXPECT_FALSE(bareJson.contains("taskId"));
    EXPECT_FALSE(bareJson.contains("metadata"));

    // One millisecond later the base 36 part ends in t instead of s, and "hub" stands where the
    // tool id would.
    clock.advance(std::chrono::milliseconds(1));
    AuditLogEntry hub = hubLogEntry(LogCategoryKind::Update, "工具列表已同步，暂无可用更新",
                                    "Tool list synced with no available updates",
                                    LogStatusKind::Succeeded, clock, random);
    EXPECT_EQ(hub.id.rfind("log-update-hub-mq54ysxt-", 0), 0u) << hub.id;
    EXPECT_EQ(hub.timestamp, "2026-06-08T11:37:04.001Z");
    EXPECT_FALSE(hub.toolId.has_value());
    EXPECT_FALSE(hub.taskId.has_value());
    Json hubJson = toJson(hub);
    EXPECT_FALSE(hubJson.contains("toolId"));
    EXPECT_FALSE(hubJson.contains("taskId"));
    // Members missing from the JSON must come back as empty optionals for this equality to hold.
    EXPECT_EQ(auditLogEntryFromJson(hubJson), hub);
}

TEST(LogEntryBuilders, LevelIsErrorExactlyForFailedEntries) {
    ManualLoop clock;
    SeededRandom random(4);
    struct Case {
        LogStatus status;
        LogLevel level;
    };
    const Case cases[] = {
        {LogStatusKind::Started, LogLevel::Info},
        {LogStatusKind::Succeeded, LogLevel::Info},
        {LogStatusKind::Failed, LogLevel::Error},
    };
    for (const Case& c : cases) {
        AuditLogEntry e = hubLogEntry(LogCategoryKind::Download, "z", "e", c.status, clock, random);
        EXPECT_EQ(e.level, c.level) << c.status.text();
        EXPECT_EQ(toJson(e)["level"], c.level == LogLevel::Error ? "error" : "info");
    }
}

TEST(MergeLogEntries, WithNothingAddedReturnsTheStoredListAsItIs) {
    std::vector<AuditLogEntry> unsorted{entry("old", "2026-01-01T00:00:00.000Z"),
                                        entry("new", "2026-06-01T00:00:00.000Z"),
                                        entry("bad", "yesterday")};
    // With nothing to add, the list is neither sorted nor cut: 90 entries stay 90, where a merge
    // that adds something would leave 80.
    EXPECT_EQ(mergeLogEntries(unsorted, {}), unsorted);
    std::vector<AuditLogEntry> many(90, entry("x", "2026-01-01T00:00:00.000Z"));
    EXPECT_EQ(mergeLogEntries(many, {}).size(), 90u);
}

TEST(MergeLogEntries, OrdersByInstantNewestFirstAndStably) {
    struct Case {
        const char* name;
        std::vector<AuditLogEntry> current;
        std::vector<AuditLogEntry> added;
        std::vector<std::string> expected;
    };
    const std::string t0 = "2026-06-08T11:37:04.000Z";
    const std::string t1 = "2026-06-08T11:37:04.001Z";
    // The order rests on two rules. Added entries are placed before stored ones and the sort is
    // stable, so equal instants keep that order: a1, a2, s1, s2. Timestamps are parsed first, so
    // 12:00+08:00, which is 04:00Z, sorts behind 05:00Z although its text is the greater; those
    // that fail to parse rank below the real instants.
    const Case cases[] = {
        {"equal timestamps: added first, in their given order",
         {entry("s1", t0), entry("s2", t0)},
         {entry("a1", t0), entry("a2", t0)},
         {"a1", "a2", "s1", "s2"}},
        {"a newer added entry goes first, an older one in its place",
         {entry("s1", t1), entry("s2", "2026-06-08T11:37:03.000Z")},
         {entry("a-old", "2026-06-08T11:37:03.500Z"), entry("a-new", "2026-06-08T11:37:05.000Z")},
         {"a-new", "s1", "a-old", "s2"}},
        {"a stored entry from the future stays ahead",
         {entry("future", "2030-01-01T00:00:00.000Z"), entry("past", t0)},
         {entry("now", t1)},
         {"future", "now", "past"}},
        {"instants, not texts, are compared",
         {entry("beijing-noon", "2026-06-08T12:00:00+08:00")},  // 04:00Z
         {entry("utc-five", "2026-06-08T05:00:00Z")},
         {"utc-five", "beijing-noon"}},
        {"an unparsable timestamp sorts as the oldest, keeping its place among its kind",
         {entry("bad1", ""), entry("good", t0), entry("bad2", "2026-13-01T00:00:00.000Z")},
         {entry("bad0", "soon"), entry("new", t1)},
         {"new", "good", "bad0", "bad1", "bad2"}},
        {"an unsorted stored list is sorted by a merge",
         {entry("s-old", t0), entry("s-new", t1)},
         {entry("a", t0)},
         {"s-new", "a", "s-old"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids(mergeLogEntries(c.current, c.added)), c.expected) << c.name;
    }
}

TEST(MergeLogEntries, KeepsTheNewest80) {
    std::vector<AuditLogEntry> stored;
    const std::int64_t start = ManualLoop::kDefaultStartMs;
    for (int i = 0; i < 80; ++i) {  // newest first: s0 is the newest
        stored.push_back(entry("s" + std::to_string(i), isoTimestamp(start - i * 1000)));
    }
    auto merged = mergeLogEntries(stored, {entry("new", isoTimestamp(start + 1))});
    ASSERT_EQ(merged.size(), 80u);
    EXPECT_EQ(merged.front().id, "new");
    EXPECT_EQ(merged[1].id, "s0");
    EXPECT_EQ(merged.back().id, "s78");  // s79, the oldest, is dropped

    // An added entry older than all 80 stored ones is itself the one dropped.
    auto ancient = mergeLogEntries(stored, {entry("ancient", "2000-01-01T00:00:00.000Z")});
    EXPECT_EQ(ancient, stored);

    std::vector<AuditLogEntry> many;
    for (int i = 0; i < 100; ++i) {
        // Built oldest first, one millisecond apart, so the result shows that sorting happens
        // before the cut: m99 down to m20 are the newest 80, while cutting first would have kept
        // m79 down to m0.
        many.push_back(entry("m" + std::to_string(i), isoTimestamp(start + i)));
    }
    auto sorted = sortLogEntries(many);
    ASSERT_EQ(sorted.size(), 80u);
    EXPECT_EQ(sorted.front().id, "m99");
    EXPECT_EQ(sorted.back().id, "m20");
}

}  // namespace
}  // namespace kl
