#pragma once

// The interface's fixed texts in its two locales, and the formatters for counts, dates and
// sizes.
//
// Every text has a dotted key: the section, then the key inside it ("home.title",
// "home.statusItems.updates", "permissions.file:read"). Both locales hold exactly the same
// keys. Texts with named slots ("{count} tools") are filled with format(); the values a
// view passes are already formatted and are inserted as they are.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kl::ui {

// An owned copy of a text the catalogues hand out as a view, for an element to keep.
inline std::string str(std::string_view text) {
    return std::string(text);
}

enum class Locale { zhCN, enUS };

inline constexpr Locale kDefaultLocale = Locale::zhCN;

// "zh-CN" or "en-US".
std::string_view localeId(Locale locale);
// The locale an identifier names; nullopt for anything but the two identifiers.
std::optional<Locale> parseLocale(std::string_view id);

struct TextEntry {
    std::string_view key;
    std::string_view text;
};

// The groups whose keys are raw values from data (a manifest's category, a task's status,
// a ticket's type, …). A value without a row reads as the empty text.
enum class TextGroup {
    categories,
    lifecycle,
    downloadStatuses,
    permissions,
    platforms,
    feedbackTypes,
    feedbackStatuses,
    downloadTaskKinds,
};

// The key prefix of a group, without the trailing dot ("feedback.types").
std::string_view groupPrefix(TextGroup group);

using Slot = std::pair<std::string_view, std::string_view>;

// Replaces every "{name}" whose name is among `slots` by the slot's value. Values are not
// scanned again, and a placeholder without a slot stays as written.
std::string fillTemplate(std::string_view text, std::initializer_list<Slot> slots);

// The catalogue of one locale and the locale's formatters.
class Texts {
public:
    Texts(Locale locale, std::span<const TextEntry> entries);
    Texts(const Texts&) = delete;
    Texts& operator=(const Texts&) = delete;

    Locale locale() const { return m_locale; }
    std::span<const TextEntry> entries() const { return m_entries; }

    bool has(std::string_view key) const;
    // The text of `key`, or the empty text for a key the catalogue lacks.
    std::string_view operator[](std::string_view key) const;
    // The text of `key` with its slots filled.
    std::string format(std::string_view key, std::initializer_list<Slot> slots) const;

    // "Retry 1/2" while the maximum is above 0, else "No retry".
    std::string retrySummary(std::int64_t retries, std::int64_t maxRetries) const;

    // The label of a raw data value in a keyed group; "" when the group has no such row.
    std::string_view group(TextGroup group, std::string_view value) const;
    // The raw values a group has rows for, in catalogue order (the order selectors list).
    std::vector<std::string_view> groupKeys(TextGroup group) const;

    // A count with thousands grouped by commas: 1,234 and -1,234.
    std::string number(std::int64_t value) const;
    // The local date of an ISO 8601 timestamp: zh-CN 2026/06/08, en-US 06/08/2026.
    // Empty or unparsable text gives "".
    std::string date(std::string_view isoTimestamp) const;
    // Month, day, hour and minute in local time: zh-CN "06/08 19:37", en-US "06/08, 07:37 PM".
    // Empty or unparsable text gives "".
    std::string dateTime(std::string_view isoTimestamp) const;

private:
    Locale m_locale;
    std::span<const TextEntry> m_entries;
    std::unordered_map<std::string_view, std::string_view> m_index;
};

// The catalogue of a locale; built once, valid for the life of the program.
const Texts& texts(Locale locale);

// The raw tables (for tests that compare the two locales).
std::span<const TextEntry> zhCNEntries();
std::span<const TextEntry> enUSEntries();

// Bytes as megabytes of 1,000,000 with exactly one decimal, halves rounded up: "12.3 MB".
// Negative sizes read as 0.
std::string packageSize(std::int64_t bytes);
// From 1,048,576 bytes on, mebibytes with one decimal ("1.0 MB"); below that whole
// kibibytes, halves rounded up and never less than 1 ("1 KB", "1024 KB").
// Negative sizes read as 0.
std::string attachmentSize(std::int64_t bytes);

}  // namespace kl::ui
