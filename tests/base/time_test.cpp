/*
 * Checks the conversion of milliseconds since the Unix epoch to ISO 8601 UTC text and back, where
 * text that is not a complete, real date or time yields nullopt.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(Time, FormatsUtcWithMilliseconds) {
    EXPECT_EQ(isoTimestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(isoTimestamp(1780918624000), "2026-06-08T11:37:04.000Z");
    EXPECT_EQ(isoTimestamp(1780918624007), "2026-06-08T11:37:04.007Z");
    // Negative instants must round down: -1 belongs to the last second of 1969 with 999
    // milliseconds, not to second 0.
    EXPECT_EQ(isoTimestamp(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Time, ParsesTheInstantTheTextDenotes) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // Digits past the millisecond are cut, so .123456 gives 123. An offset is subtracted,
    // 19:37:04+08:00 being 11:37:04Z, a missing zone means UTC, and a bare date is its midnight.
    const Case cases[] = {
        {"2026-06-08T11:37:04.000Z", 1780918624000},
        {"2026-06-08T11:37:04.5Z", 1780918624500},
        {"2026-06-08T11:37:04.123456Z", 1780918624123},
        {"2026-06-08T11:37:04Z", 1780918624000},
        {"2026-06-08T11:37Z", 1780918620000},
        {"2026-06-08T19:37:04.000+08:00", 1780918624000},
        {"2026-06-08T06:37:04.000-05:00", 1780918624000},
        {"2026-06-08T11:37:04.000", 1780918624000},
        {"2026-06-08", 1780876800000},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-06-08T24:00:00Z", std::nullopt},
        {"2026-06-08T11:37:04.Z", std::nullopt},
        {"2026-06-08 11:37:04Z", std::nullopt},
        {"2026-06-08T11:37:04Zjunk", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIsoInstant(c.text), c.expected) << c.text;
    }
}

TEST(Time, RoundTripsThroughText) {
    for (std::int64_t ms : {0LL, 951782400000LL, 4102444799999LL, 1780918624123LL}) {
        EXPECT_EQ(parseIsoInstant(isoTimestamp(ms)), ms);
    }
}

}  // namespace
}  // namespace kl
