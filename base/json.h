#pragma once

// The one JSON value type of the hub and the safe ways to read it.
//
// Objects keep their members in the order they were written: a LocalizedText's "first
// member" fallback and the member order of the written state document depend on it.
// Nothing here throws: every reader accepts any JSON value, because any value can
// arrive from disk or from the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kl {

using Json = nlohmann::ordered_json;

// Documents nested deeper than this are refused by parseJson. Copying, comparing and
// serialising a value recurse once per level, so an unbounded depth from outside could
// exhaust the stack; no document the hub reads comes close to this.
inline constexpr int kMaxJsonDepth = 256;

// Parses JSON text. Fails with a short English description for text that is not JSON,
// for invalid UTF-8 inside strings and for nesting deeper than kMaxJsonDepth.
Result<Json, std::string> parseJson(std::string_view text);

// The same parse, with `filter` called for each step of it (nlohmann's parser callback: the
// depth, the event and the value read so far). A value for which `filter` answers false is
// left out of the document, so a large document can be read one piece at a time.
Result<Json, std::string> parseJson(std::string_view text, const Json::parser_callback_t& filter);

// Compact JSON text. Invalid UTF-8 in strings is replaced (U+FFFD), never thrown on.
std::string toJsonText(const Json& value);

// The member `key` of `value`, or nullptr when `value` is not an object or has no such
// member.
const Json* jsonMember(const Json& value, std::string_view key);

// Typed reads of a member: nullopt when the member is absent or of another JSON type.
std::optional<std::string> jsonString(const Json& value, std::string_view key);
std::optional<bool> jsonBool(const Json& value, std::string_view key);
// Any JSON number; integers beyond the range of double lose precision as usual.
std::optional<double> jsonNumber(const Json& value, std::string_view key);
// A JSON number that holds a whole value representable as int64.
std::optional<std::int64_t> jsonInteger(const Json& value, std::string_view key);

bool jsonIsString(const Json* value);
bool jsonIsObject(const Json* value);
bool jsonIsArray(const Json* value);

}  // namespace kl
