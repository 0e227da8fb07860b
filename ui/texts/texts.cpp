/*
 * Looks up fixed texts by dotted key and turns counts, dates and sizes into display strings.
 * texts() hands out one catalogue per locale; single lookups go through its hash index, while
 * groupKeys walks the entry table to keep its order. Labels with named slots all pass through
 * fillTemplate, and both date formatters share localFields for parsing and time zone conversion.
 * Index and entries hold views only, so the tables behind them have to outlive the catalogue.
 */
#include "ui/texts/texts.h"

#include <cstdio>
#include <ctime>

#include "base/time.h"

namespace kl::ui {

std::string_view localeId(Locale locale) {
    return locale == Locale::enUS ? "en-US" : "zh-CN";
}

std::optional<Locale> parseLocale(std::string_view id) {
    if (id == "zh-CN") {
        return Locale::zhCN;
    }
    if (id == "en-US") {
        return Locale::enUS;
    }
    // The match is exact and case-sensitive: "en" and "en-us" both end here, and the caller has to
    // pick the fallback.
    return std::nullopt;
}

std::string_view groupPrefix(TextGroup group) {
    switch (group) {
        case TextGroup::categories:
            return "categories";
        case TextGroup::lifecycle:
            return "lifecycle";
        case TextGroup::downloadStatuses:
            return "downloadStatuses";
        case TextGroup::permissions:
            return "permissions";
        case TextGroup::platforms:
            return "platforms";
        case TextGroup::feedbackTypes:
            return "feedback.types";
        case TextGroup::feedbackStatuses:
            return "feedback.statuses";
        case TextGroup::downloadTaskKinds:
            return "downloads.taskKinds";
    }
    // Reached only by a value that is none of the enumerators. With no default case, a compiler
    // can warn when a new enumerator has no prefix yet.
    return {};
}

// Works in one pass from left to right; pos is the first character not yet copied to out. Inserted
// values go straight to out and are never searched, so a value that itself contains "{count}"
// stays as it is.
std::string fillTemplate(std::string_view text, std::initializer_list<Slot> slots) {
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) {
            break;
        }
        std::string_view name = text.substr(open + 1, close - open - 1);
        const Slot* slot = nullptr;
        for (const Slot& candidate : slots) {
            if (candidate.first == name) {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            // Not one of ours: keep the brace and look for the next placeholder after it.
            out.append(text.substr(pos, open + 1 - pos));
            // Steps past the opening brace only, not past the closing one, so a placeholder
            // further in is still found: in "{a{count}" the first name read is "a{count", which
            // has no slot, and the next search starts at "a" and finds "{count}".
            pos = open + 1;
            continue;
        }
        out.append(text.substr(pos, open - pos));
        out.append(slot->second);
        pos = close + 1;
    }
    // Copies what follows the last placeholder, or everything from pos on when a brace is never
    // closed. pos is at most text.size(), where substr gives an empty view.
    out.append(text.substr(pos));
    return out;
}

Texts::Texts(Locale locale, std::span<const TextEntry> entries)
    : m_locale(locale), m_entries(entries) {
    m_index.reserve(entries.size());
    for (const TextEntry& entry : entries) {
        // emplace does not overwrite, so the first of two entries with the same key wins.
        m_index.emplace(entry.key, entry.text);
    }
}

bool Texts::has(std::string_view key) const {
    return m_index.contains(key);
}

// A missing key and a key whose text is empty read the same here; has() tells them apart.
std::string_view Texts::operator[](std::string_view key) const {
    auto it = m_index.find(key);
    return it == m_index.end() ? std::string_view{} : it->second;
}

std::string Texts::format(std::string_view key, std::initializer_list<Slot> slots) const {
    return fillTemplate((*this)[key], slots);
}

std::string Texts::retrySummary(std::int64_t retries, std::int64_t maxRetries) const {
    if (maxRetries <= 0) {
        return std::string((*this)["downloads.retrySummary.none"]);
    }
    std::string made = std::to_string(retries);
    std::string most = std::to_string(maxRetries);
    // Slots are views, so the strings made and most must stay alive until format returns.
    return format("downloads.retrySummary.counted", {{"retries", made}, {"maxRetries", most}});
}

std::string_view Texts::group(TextGroup group, std::string_view value) const {
    // Rows of a group are leaves directly under its prefix; a value that would reach into a
    // deeper level is no row of the group.
    if (value.empty() || value.find('.') != std::string_view::npos) {
        return {};
    }
    // Joins prefix and value, so feedbackTypes with "x" looks up "feedback.types.x". The local key
    // may die on return, because the view handed back points at the catalogue's text and not into
    // the key.
    std::string key(groupPrefix(group));
    key += '.';
    key += value;
    return (*this)[key];
}

std::vector<std::string_view> Texts::groupKeys(TextGroup group) const {
    std::string prefix(groupPrefix(group));
    prefix += '.';
    std::vector<std::string_view> keys;
    for (const TextEntry& entry : m_entries) {
        // The prefix ends in its dot, so a section whose name merely begins with the same letters
        // does not match. The views returned point into the table's keys.
        if (entry.key.starts_with(prefix)) {
            keys.push_back(entry.key.substr(prefix.size()));
        }
    }
    return keys;
}

// The magnitude is negated in unsigned arithmetic, because the smallest int64 has no positive
// counterpart and negating it as a signed value would overflow.
std::string Texts::number(std::int64_t value) const {
    // Both locales group thousands with a comma.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    if (value < 0) {
        out += '-';
    }
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: "1234567"
        // gets one at i = 1 (six left) and at i = 4 (three left), giving 1,234,567. The i > 0 test
        // keeps "123" from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

namespace {

// The local calendar fields of a timestamp, or nullopt when the text is no timestamp.
std::optional<std::tm> localFields(std::string_view isoTimestamp) {
    if (isoTimestamp.empty()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> ms = parseIsoInstant(isoTimestamp);
    if (!ms) {
        return std::nullopt;
    }
    // Whole seconds, rounded towards the past so that 23:59:59.999 stays on its day.
    std::int64_t seconds = *ms / 1000 - (*ms % 1000 < 0 ? 1 : 0);
    // Integer division truncates towards zero, so for -1 ms the quotient is 0 and the correction
    // makes it -1, the last second before the epoch.
    auto t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    // localtime_r fills the caller's own struct instead of a shared static one, and returns null
    // when the year does not fit its field.
    if (localtime_r(&t, &fields) == nullptr) {
        return std::nullopt;
    }
    return fields;
}

}  // namespace

std::string Texts::date(std::string_view isoTimestamp) const {
    std::optional<std::tm> fields = localFields(isoTimestamp);
    if (!fields) {
        return {};
    }
    // tm_year counts from 1900 (126 is 2026) and is widened before the addition so that the sum
    // cannot overflow an int. tm_mon counts from 0, hence the + 1 below.
    long long year = static_cast<long long>(fields->tm_year) + 1900;
    char text[48];
    if (m_locale == Locale::enUS) {
        std::snprintf(text, sizeof text, "%02d/%02d/%04lld", fields->tm_mon + 1, fields->tm_mday,
                      year);
    } else {
        std::snprintf(text, sizeof text, "%04lld/%02d/%02d", year, fields->tm_mon + 1,
                      fields->tm_mday);
    }
    return text;
}

std::string Texts::dateTime(std::string_view isoTimestamp) const {
    std::optional<std::tm> fields = localFields(isoTimestamp);
    if (!fields) {
        return {};
    }
    char text[48];
    if (m_locale == Locale::enUS) {
        // Maps the 24-hour clock to 12 hours: 0 and 12 both become 12, and 19 becomes 7. AM or PM
        // is chosen from the original hour.
        int hour12 = fields->tm_hour % 12 == 0 ? 12 : fields->tm_hour % 12;
        std::snprintf(text, sizeof text, "%02d/%02d, %02d:%02d %s", fields->tm_mon + 1,
                      fields->tm_mday, hour12, fields->tm_min, fields->tm_hour < 12 ? "AM" : "PM");
    } else {
        std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d", fields->tm_mon + 1, fields->tm_mday,
                      fields->tm_hour, fields->tm_min);
    }
    return text;
}

// The first call builds both catalogues, whichever locale it asks for; the language makes that
// initialisation happen once even with several threads.
const Texts& texts(Locale locale) {
    static const Texts zh(Locale::zhCN, zhCNEntries());
    static const Texts en(Locale::enUS, enUSEntries());
    return locale == Locale::enUS ? en : zh;
}

namespace {

// "<whole>.<tenth> MB" of a value given in tenths.
std::string tenthsText(std::uint64_t tenths, std::string_view unit) {
    std::string out = std::to_string(tenths / 10);
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
    out += ' ';
    out += unit;
    return out;
}

}  // namespace

// Rounds in integers on the remainder: 12,345,678 bytes are 123 tenths with 45,678 left, below
// half, so "12.3 MB"; 12,350,000 leaves exactly 50,000 and gives "12.4 MB".
std::string packageSize(std::int64_t bytes) {
    auto value = static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
    // Tenths of a megabyte, halves up, without the rounding error of floating point.
    std::uint64_t tenths = value / 100000 + (value % 100000 >= 50000 ? 1 : 0);
    return tenthsText(tenths, "MB");
}

std::string attachmentSize(std::int64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * 1024;
    auto value = static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
    if (value >= kMiB) {
        std::uint64_t whole = value / kMiB;
        std::uint64_t rest = value % kMiB;
        // rest * 10 < 10 MiB: no overflow.
        std::uint64_t tenth = (rest * 10) / kMiB;
        std::uint64_t remainder = (rest * 10) % kMiB;
        // Adding in tenths lets rounding carry into the whole part: 2,097,151 bytes give whole 1,
        // tenth 9 and a remainder over half, so 10 + 9 + 1 = 20 and the text is "2.0 MB".
        std::uint64_t tenths = whole * 10 + tenth + (remainder * 2 >= kMiB ? 1 : 0);
        return tenthsText(tenths, "MB");
    }
    // The remainder is taken first and then doubled: 1,536 bytes are 1 KiB with 512 left, which
    // rounds up to 2. Rounding does not switch the unit, so 1,048,575 bytes read "1024 KB".
    std::uint64_t kib = value / kKiB + (value % kKiB * 2 >= kKiB ? 1 : 0);
    // Sizes from 0 to 511 bytes round to 0 and are raised to 1, so an empty attachment also reads
    // "1 KB".
    if (kib < 1) {
        kib = 1;
    }
    return std::to_string(kib) + " KB";
}

}  // namespace kl::ui
