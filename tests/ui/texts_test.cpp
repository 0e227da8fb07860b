/*
 * Checks the two text catalogues and the formatters for numbers, times and sizes. The catalogue
 * tests build on each other: one shows that both locales have the same keys, so the next can walk
 * the keys of one and read both. Lookups that find nothing give empty text, and several tables pin
 * that down. The time tests change the TZ variable of the whole process, so they run in a fixture
 * that restores it. The formatter tables concentrate on the values where rounding, signs or units
 * change.
 */
#include "ui/texts/texts.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kl::ui {
namespace {

// Collects the slot names of a template without their braces, so "{count} 个可更新" gives "count". A
// set ignores order and repeats, which a translation may change freely. Only names made of ASCII
// letters are found.
std::set<std::string> placeholders(std::string_view text) {
    std::set<std::string> names;
    static const std::regex pattern(R"(\{([A-Za-z]+)\})");
    // The iterator and its matches point into this string, so it has to live until the loop ends.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), pattern); it != std::sregex_iterator();
         ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

TEST(TextCatalogue, BothLocalesHoldTheSameKeysOnceEach) {
    std::vector<std::string_view> zh;
    std::vector<std::string_view> en;
    for (const TextEntry& e : zhCNEntries()) {
        zh.push_back(e.key);
    }
    for (const TextEntry& e : enUSEntries()) {
        en.push_back(e.key);
    }
    // A set drops repeats, so a smaller size than the list means that a key occurs twice.
    std::set<std::string_view> zhSet(zh.begin(), zh.end());
    std::set<std::string_view> enSet(en.begin(), en.end());
    EXPECT_EQ(zhSet.size(), zh.size()) << "a key appears twice in zh-CN";
    EXPECT_EQ(enSet.size(), en.size()) << "a key appears twice in en-US";
    std::vector<std::string_view> onlyZh;
    std::vector<std::string_view> onlyEn;
    // set_difference needs both ranges sorted, which the sets guarantee; the lists are in
    // catalogue order.
    std::set_difference(zhSet.begin(), zhSet.end(), enSet.begin(), enSet.end(),
                        std::back_inserter(onlyZh));
    std::set_difference(enSet.begin(), enSet.end(), zhSet.begin(), zhSet.end(),
                        std::back_inserter(onlyEn));
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(onlyZh.empty()) << "first key only in zh-CN: " << onlyZh.front();
    EXPECT_TRUE(onlyEn.empty()) << "first key only in en-US: " << onlyEn.front();
}

TEST(TextCatalogue, EveryTextIsPresentAndTemplatesShareTheirSlots) {
    const Texts& zh = texts(Locale::zhCN);
    const Texts& en = texts(Locale::enUS);
    for (const TextEntry& e : zhCNEntries()) {
        SCOPED_TRACE(std::string(e.key));
        EXPECT_FALSE(e.text.empty());
        // A missing key also reads as empty, so this catches both a blank text and an absent one.
        EXPECT_FALSE(en[e.key].empty());
        EXPECT_EQ(placeholders(zh[e.key]), placeholders(en[e.key]));
    }
}

TEST(TextCatalogue, LooksUpByDottedKey) {
    struct Case {
        Locale locale;
        const char* key;
        const char* expected;
    };
    // Keys may contain hyphens and colons after the dot. An unknown key, a bare group name such as
    // "nav" and the empty key all give empty text instead of an error.
    const Case cases[] = {
        {Locale::zhCN, "nav.home", "首页"},
        {Locale::enUS, "nav.home", "Home"},
        {Locale::zhCN, "app.productName", "Kitelane"},
        {Locale::enUS, "app.productName", "Kitelane"},
        {Locale::zhCN, "home.statusItems.updates", "{count} 个可更新"},
        {Locale::enUS, "account.authStatuses.remote-authenticated", "Welcome"},
        {Locale::zhCN, "languages.zhCN", "中"},
        {Locale::enUS, "languages.zhCN", "中"},
        {Locale::zhCN, "languages.enUS", "EN"},
        {Locale::zhCN, "permissions.screen:capture", "屏幕捕获"},
        {Locale::zhCN, "nav.nothing", ""},
        {Locale::enUS, "nav", ""},
        {Locale::enUS, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(c.locale)[c.key], c.expected) << c.key;
    }
    EXPECT_EQ(texts(Locale::enUS).locale(), Locale::enUS);
}

TEST(TextCatalogue, LocaleIdentifiers) {
    EXPECT_EQ(localeId(Locale::zhCN), "zh-CN");
    EXPECT_EQ(localeId(Locale::enUS), "en-US");
    EXPECT_EQ(parseLocale("en-US"), Locale::enUS);
    EXPECT_EQ(parseLocale("zh-CN"), Locale::zhCN);
    // The match is exact, including case, and there is no fallback to a default: the caller gets
    // nullopt and has to choose.
    EXPECT_EQ(parseLocale("en-us"), std::nullopt);
    EXPECT_EQ(parseLocale("fr-FR"), std::nullopt);
    EXPECT_EQ(parseLocale(""), std::nullopt);
}

TEST(TextTemplates, FillNamedSlots) {
    const Texts& zh = texts(Locale::zhCN);
    const Texts& en = texts(Locale::enUS);
    EXPECT_EQ(zh.format("library.toolCount", {{"count", "3"}}), "3 个工具");
    // Values are put in as ready text, so the grouping comma has to be there already; format()
    // does not add it.
    EXPECT_EQ(en.format("home.statusItems.totalTools", {{"count", "1,234"}}), "1,234 tools total");
    EXPECT_EQ(en.format("feedback.updatedAt", {{"dateTime", "06/08, 07:37 PM"}}),
              "Updated 06/08, 07:37 PM");
    EXPECT_EQ(zh.format("downloads.progressPercent", {{"percent", "42"}}), "42%");
    // A value is inserted as it is, even when it looks like a placeholder.
    EXPECT_EQ(en.format("library.toolCount", {{"count", "{count}"}}), "{count} tools");
    // A missing slot stays visible rather than silently vanishing.
    EXPECT_EQ(en.format("library.toolCount", {}), "{count} tools");
    // A repeated slot is filled each time. A brace that does not open a complete slot is copied as
    // it is: in "{ {a} }" only the inner part is replaced, and "{a" without its end stays whole.
    EXPECT_EQ(fillTemplate("{a}{b}{a}", {{"a", "x"}, {"b", "y"}}), "xyx");
    EXPECT_EQ(fillTemplate("{ {a} }", {{"a", "1"}}), "{ 1 }");
    EXPECT_EQ(fillTemplate("open {a", {{"a", "1"}}), "open {a");
}

TEST(TextTemplates, RetrySummaryChoosesByTheMaximum) {
    struct Case {
        Locale locale;
        std::int64_t retries;
        std::int64_t maxRetries;
        const char* expected;
    };
    // The maximum alone decides: zero or less reads as no retry, even with one retry counted, and
    // any positive maximum shows both numbers, including 0/2.
    const Case cases[] = {
        {Locale::zhCN, 0, 2, "重试 0/2"},  {Locale::enUS, 0, 2, "Retry 0/2"},
        {Locale::enUS, 2, 2, "Retry 2/2"}, {Locale::zhCN, 0, 0, "无重试"},
        {Locale::enUS, 0, 0, "No retry"},  {Locale::enUS, 1, -1, "No retry"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(c.locale).retrySummary(c.retries, c.maxRetries), c.expected);
    }
}

TEST(TextGroups, RawValuesWithoutARowReadAsEmpty) {
    const Texts& zh = texts(Locale::zhCN);
    const Texts& en = texts(Locale::enUS);
    struct Case {
        const Texts* t;
        TextGroup group;
        const char* value;
        const char* expected;
    };
    // Values are matched exactly, so "updateAvailable" has a text and "UpdateAvailable" has none.
    // Colons and underscores are ordinary parts of a value, as in "file:read" and "in_review".
    const Case cases[] = {
        {&zh, TextGroup::categories, "capture", "截图识别"},
        {&en, TextGroup::categories, "finance", "Finance"},
        {&en, TextGroup::categories, "games", ""},
        {&en, TextGroup::lifecycle, "updateAvailable", "Update available"},
        {&en, TextGroup::lifecycle, "UpdateAvailable", ""},
        {&zh, TextGroup::downloadStatuses, "verifyingSha256", "检查安装包"},
        {&en, TextGroup::permissions, "file:read", "File read"},
        {&en, TextGroup::permissions, "network", ""},
        {&en, TextGroup::platforms, "macos", "macOS"},
        {&en, TextGroup::platforms, "linux", ""},
        {&zh, TextGroup::feedbackTypes, "account_issue", "账号/会员问题"},
        {&en, TextGroup::feedbackStatuses, "in_review", "In review"},
        {&zh, TextGroup::downloadTaskKinds, "update", "更新"},
        {&en, TextGroup::downloadTaskKinds, "repair", ""},
        {&en, TextGroup::categories, "", ""},
        // A value must not reach outside its group or into a nested key.
        {&en, TextGroup::feedbackTypes, "../title", ""},
        {&en, TextGroup::categories, "capture.x", ""},
        {&en, TextGroup::downloadTaskKinds, "install.", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t->group(c.group, c.value), c.expected)
            << groupPrefix(c.group) << " / " << c.value;
    }
}

TEST(TextGroups, ListTheirRowsInCatalogueOrderInBothLocales) {
    using V = std::vector<std::string_view>;
    // Vectors are compared, not sets, so the order of the rows counts as well.
    EXPECT_EQ(texts(Locale::zhCN).groupKeys(TextGroup::feedbackTypes),
              (V{"usage_issue", "feature_suggestion", "tool_request", "account_issue", "other"}));
    EXPECT_EQ(texts(Locale::enUS).groupKeys(TextGroup::downloadTaskKinds),
              (V{"install", "update"}));
    // The groups are listed by hand, so a new one is covered only once it is added here.
    for (TextGroup g : {TextGroup::categories, TextGroup::lifecycle, TextGroup::downloadStatuses,
                        TextGroup::permissions, TextGroup::platforms, TextGroup::feedbackTypes,
                        TextGroup::feedbackStatuses, TextGroup::downloadTaskKinds}) {
        EXPECT_EQ(texts(Locale::zhCN).groupKeys(g), texts(Locale::enUS).groupKeys(g))
            << groupPrefix(g);
        // Without this, two empty lists would pass the comparison above.
        EXPECT_FALSE(texts(Locale::zhCN).groupKeys(g).empty()) << groupPrefix(g);
    }
}

TEST(NumberFormatter, GroupsThousandsWithCommas) {
    struct Case {
        std::int64_t value;
        const char* expected;
    };
    // The sign does not count as a digit, so -999 gets no comma. The smallest 64-bit value has no
    // positive counterpart in the same type, so a plain negation would overflow.
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {1234, "1,234"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {-1234, "-1,234"},
        {-999, "-999"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts(Locale::zhCN).number(c.value), c.expected);
        EXPECT_EQ(texts(Locale::enUS).number(c.value), c.expected);
    }
}

// Runs each test with a fixed local time zone and puts the previous one back afterwards.
// POSIX zone rules need no time-zone database on the machine.
class LocalTimeFormatter : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset TZ and an empty one mean different things to the C library, so the flag records
        // whether it was set at all.
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (m_hadTz) {
            // The text is copied because the pointer from getenv may no longer be valid after
            // setenv changes the variable.
            m_previousTz = tz;
        }
    }
    void TearDown() override {
        if (m_hadTz) {
            setenv("TZ", m_previousTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps the zone it read earlier; tzset makes it read the variable again.
        tzset();
    }
    static void useZone(const char* tz) {
        // POSIX rules count the offset westward, so "CST-8" is eight hours ahead of UTC and "EST5"
        // five hours behind.
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_previousTz;
};

TEST_F(LocalTimeFormatter, FormatsInTheLocalTimeZone) {
    struct Case {
        const char* zone;
        const char* timestamp;
        const char* zhDate;
        const char* enDate;
        const char* zhDateTime;
        const char* enDateTime;
    };
    // Each instant is moved to the zone before the date is taken: 16:30 UTC plus eight hours is
    // 00:30 the next day, which is also the next year. On the 12-hour clock that is 12:30 AM, and
    // noon is 12:00 PM. In the last row the time is one millisecond before the epoch; rounding
    // towards zero would turn it into 1970, so seconds have to be rounded down.
    const Case cases[] = {
        {"CST-8", "2026-06-08T11:37:04.000Z", "2026/06/08", "06/08/2026", "06/08 19:37",
         "06/08, 07:37 PM"},
        {"UTC0", "2026-06-08T11:37:04.000Z", "2026/06/08", "06/08/2026", "06/08 11:37",
         "06/08, 11:37 AM"},
        // The local date can differ from the UTC date.
        {"CST-8", "2026-12-31T16:30:00.000Z", "2027/01/01", "01/01/2027", "01/01 00:30",
         "01/01, 12:30 AM"},
        {"EST5EDT,M3.2.0,M11.1.0", "2026-01-01T03:05:00Z", "2025/12/31", "12/31/2025",
         "12/31 22:05", "12/31, 10:05 PM"},
        // Summer time in the same zone is an hour closer to UTC.
        {"EST5EDT,M3.2.0,M11.1.0", "2026-07-01T16:00:00Z", "2026/07/01", "07/01/2026",
         "07/01 12:00", "07/01, 12:00 PM"},
        // An offset in the text is honoured before converting to local time.
        {"UTC0", "2026-06-08T00:10:00+08:00", "2026/06/07", "06/07/2026", "06/07 16:10",
         "06/07, 04:10 PM"},
        {"UTC0", "2026-06-08", "2026/06/08", "06/08/2026", "06/08 00:00", "06/08, 12:00 AM"},
        // Milliseconds before midnight stay on their day.
        {"UTC0", "1969-12-31T23:59:59.999Z", "1969/12/31", "12/31/1969", "12/31 23:59",
         "12/31, 11:59 PM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.timestamp);
        // The zone changes from row to row, so it has to be set before any formatting in that row.
        useZone(c.zone);
        EXPECT_EQ(texts(Locale::zhCN).date(c.timestamp), c.zhDate);
        EXPECT_EQ(texts(Locale::enUS).date(c.timestamp), c.enDate);
        EXPECT_EQ(texts(Locale::zhCN).dateTime(c.timestamp), c.zhDateTime);
        EXPECT_EQ(texts(Locale::enUS).dateTime(c.timestamp), c.enDateTime);
    }
}

TEST_F(LocalTimeFormatter, EmptyOrUnparsableTimestampsGiveEmptyText) {
    useZone("CST-8");
    // A well-formed text with an impossible month or hour is refused just like free text, not
    // carried over into the next year or day.
    for (const char* bad : {"", "yesterday", "2026-13-01", "2026-06-08T25:00:00Z", "0", " "}) {
        for (Locale locale : {Locale::zhCN, Locale::enUS}) {
            EXPECT_EQ(texts(locale).date(bad), "") << bad;
            EXPECT_EQ(texts(locale).dateTime(bad), "") << bad;
        }
    }
}

TEST(SizeFormatters, PackageSizeInDecimalMegabytes) {
    struct Case {
        std::int64_t bytes;
        const char* expected;
    };
    // One decimal, with halves going up: 50000 bytes are 0.05 MB and give 0.1, while 49999 give
    // 0.0. Negative sizes read as zero. At the largest value, adding half a step to the byte count
    // before dividing would overflow.
    const Case cases[] = {
        {12345678, "12.3 MB"}, {0, "0.0 MB"},
        {49999, "0.0 MB"},     {50000, "0.1 MB"},
        {12350000, "12.4 MB"}, {12349999, "12.3 MB"},
        {999999, "1.0 MB"},    {1000000, "1.0 MB"},
        {-5, "0.0 MB"},        {INT64_MAX, "9223372036854.8 MB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packageSize(c.bytes), c.expected) << c.bytes;
    }
}

TEST(SizeFormatters, AttachmentSizeInKibibytesOrMebibytes) {
    struct Case {
        std::int64_t bytes;
        const char* expected;
    };
    // The unit is chosen from the byte count before rounding, so 1048575 gives "1024 KB" and one
    // byte more gives "1.0 MB". Whole kilobytes round to the nearest, 1535 down to 1 and 1536 up
    // to 2, but never below 1, which also covers zero and negative sizes.
    const Case cases[] = {
        {0, "1 KB"},
        {1, "1 KB"},
        {511, "1 KB"},
        {1535, "1 KB"},
        {1536, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},
        // 1.25 MiB is an exact tie: halves go up.
        {1310720, "1.3 MB"},
        {5 * 1048576 - 1, "5.0 MB"},
        {-1, "1 KB"},
        {INT64_MAX, "8796093022208.0 MB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attachmentSize(c.bytes), c.expected) << c.bytes;
    }
}

}  // namespace
}  // namespace kl::ui
