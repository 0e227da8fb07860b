/*
 * Converts between epoch milliseconds and ISO 8601 text with plain integer arithmetic, consulting
 * neither locale nor time zone settings. Formatting splits an instant into a day number and the
 * milliseconds of that day, then turns the day number into a date. Parsing runs the other way:
 * small readers move one shared cursor through the text, the date becomes a day number, and time
 * and offset are applied to it. A reader moves the cursor only when it succeeds, so an optional
 * part can be probed without losing the place.
 */
#include "base/time.h"

#include <cstdio>

namespace kl {

// Howard Hinnant's well-known civil calendar algorithms.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from 1 March, so January and February belong to the year before and a leap
    // day comes last.
    year -= month <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year 399 of that era.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March is month 0 here, and (153 * m + 2) / 5 is the number of days before month m: April
    // gives 155 / 5 = 31.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
    // which therefore gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // The corrections take out leap days before dividing by 365. On the era's last day, 146096,
    // the sum is 145999 and gives year 399; without the last term it would be 400.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of daysFromCivil: day 306 gives index 10, which becomes 1 January.
    const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // Needs the final month, since January and February go back to the following civil year.
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

std::string isoTimestamp(std::int64_t epochMs) {
    std::int64_t days = epochMs / 86400000;
    std::int64_t msOfDay = epochMs % 86400000;
    // The remainder of a negative instant is negative, so a day is borrowed: -1 becomes day -1
    // with 86399999 ms, 1969-12-31T23:59:59.999Z.
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    char text[32];
    std::snprintf(
        text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
        static_cast<long long>(year), month, day, static_cast<long long>(msOfDay / 3600000),
        static_cast<long long>(msOfDay / 60000 % 60), static_cast<long long>(msOfDay / 1000 % 60),
        static_cast<long long>(msOfDay % 1000));
    return text;
}

namespace {

bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// The month indexes the table directly, so it must already be within 1 to 12.
unsigned daysInMonth(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> parseIsoInstant(std::string_view text) {
    std::size_t pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, month) || !expect(text, pos, '-') ||
        !readDigits(text, pos, 2, day)) {
        return std::nullopt;
    }
    // The month is tested first because the short circuit keeps a bad one from reaching
    // daysInMonth.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, month)) {
        return std::nullopt;
    }
    std::int64_t result =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000;
    if (pos == text.size()) {
        return result;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millis = 0;
    if (!expect(text, pos, 'T') || !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, minute)) {
        return std::nullopt;
    }
    if (expect(text, pos, ':')) {
        if (!readDigits(text, pos, 2, second)) {
            return std::nullopt;
        }
        if (expect(text, pos, '.')) {
            // One or more fraction digits; milliseconds are the first three.
            std::size_t start = pos;
            // The weight falls 100, 10, 1, 0, so ".5" gives 500 and ".1239" gives 123: further
            // digits are consumed but dropped, not rounded.
            int scale = 100;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                if (scale > 0) {
                    millis += (text[pos] - '0') * scale;
                    scale /= 10;
                }
                ++pos;
            }
            if (pos == start) {
                return std::nullopt;
            }
        }
    }
    // 24:00 is not accepted: the hub never writes it and it invites off-by-one days.
    if (hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    result += ((hour * 60 + minute) * 60 + second) * 1000LL + millis;
    // A missing zone and "Z" both mean UTC; text left after the "Z" makes the input invalid.
    if (pos == text.size() || expect(text, pos, 'Z')) {
        return pos == text.size() ? std::optional(result) : std::nullopt;
    }
    char sign = text[pos];
    if (sign != '+' && sign != '-') {
        return std::nullopt;
    }
    ++pos;
    int offsetHours = 0;
    int offsetMinutes = 0;
    if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readDigits(text, pos, 2, offsetMinutes) || pos != text.size() || offsetHours > 23 ||
        offsetMinutes > 59) {
        return std::nullopt;
    }
    // A positive offset is ahead of UTC and is subtracted: 08:00+08:00 is 00:00Z.
    std::int64_t offsetMs = (offsetHours * 60 + offsetMinutes) * 60000LL;
    return sign == '+' ? result - offsetMs : result + offsetMs;
}

}  // namespace kl
