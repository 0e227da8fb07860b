#pragma once

// Timestamps as the hub stores them: ISO 8601 UTC text with milliseconds,
// e.g. 2026-06-08T11:37:04.000Z.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kl {

// Milliseconds since the Unix epoch → "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string isoTimestamp(std::int64_t epochMs);

// The instant an ISO 8601 text denotes, in milliseconds since the Unix epoch. Accepts
// "YYYY-MM-DD" (midnight UTC) and "YYYY-MM-DDTHH:MM[:SS[.fraction]]" followed by "Z" or a
// "+HH:MM"/"-HH:MM" offset; a date-time without zone is read as UTC. Anything else, or a
// field out of range, gives nullopt.
std::optional<std::int64_t> parseIsoInstant(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

}  // namespace kl
