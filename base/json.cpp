/*
 * Parses JSON text into a Json value and reads typed members from it without throwing on a
 * mismatch. Parsing first scans the raw text for excessive nesting, then runs the library parser
 * and turns its exceptions into a failed Result. The typed readers go through jsonMember, so a
 * non-object, a missing member and a member of the wrong type all end as nullopt.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

namespace kl {

namespace {

// Finds the deepest nesting of arrays and objects outside strings. One linear pass,
// much cheaper than the parse it protects.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings do not count, and an escaped quote does not end a string. Bracket
    // kinds are not matched and stray closers are not reported here; the parser rejects such text.
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // Exactly `limit` levels pass: with 256, the 257th open bracket stops the scan.
                if (++depth > limit) {
                    return false;
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

Result<Json, std::string> parseJson(std::string_view text) {
    // An empty filter keeps every value.
    return parseJson(text, nullptr);
}

Result<Json, std::string> parseJson(std::string_view text, const Json::parser_callback_t& filter) {
    if (!nestingWithin(text, kMaxJsonDepth)) {
        return fail(std::string("JSON nesting is deeper than ") + std::to_string(kMaxJsonDepth) +
                    " levels");
    }
    try {
        return Json::parse(text.begin(), text.end(), filter);
    } catch (const Json::exception& error) {
        // Only the library's own exceptions are caught, so a filter that throws another type would
        // let it escape to the caller.
        return fail(std::string(error.what()));
    }
}

std::string toJsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* jsonMember(const Json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    auto it = value.find(key);
    // The pointer refers into `value`, so it must not be used after that value is destroyed or its
    // members change.
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> jsonString(const Json& value, std::string_view key) {
    const Json* member = jsonMember(value, key);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    return member->get_ref<const std::string&>();
}

std::optional<bool> jsonBool(const Json& value, std::string_view key) {
    const Json* member = jsonMember(value, key);
    // Nothing is coerced: 1 or "true" is not accepted as a boolean.
    if (member == nullptr || !member->is_boolean()) {
        return std::nullopt;
    }
    return member->get<bool>();
}

std::optional<double> jsonNumber(const Json& value, std::string_view key) {
    const Json* member = jsonMember(value, key);
    if (member == nullptr || !member->is_number()) {
        return std::nullopt;
    }
    return member->get<double>();
}

std::optional<std::int64_t> jsonInteger(const Json& value, std::string_view key) {
    const Json* member = jsonMember(value, key);
    if (member == nullptr || !member->is_number()) {
        return std::nullopt;
    }
    if (member->is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so those above the int64 maximum
        // are refused before the conversion could wrap them to negative numbers.
        if (member->is_number_unsigned() &&
            member->get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return member->get<std::int64_t>();
    }
    // A number written with a fraction or exponent is accepted when its value is whole: 1e3 gives
    // 1000, while 3.5 gives nullopt. The range is tested before the cast, because casting an
    // out-of-range double is undefined.
    double number = member->get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!std::isfinite(number) || number != std::floor(number) || number < -9.2233720368547758e18 ||
        number >= 9.2233720368547758e18) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
}

// These three checks accept a null pointer, so the result of jsonMember can be passed in directly.
bool jsonIsString(const Json* value) {
    return value != nullptr && value->is_string();
}
bool jsonIsObject(const Json* value) {
    return value != nullptr && value->is_object();
}
bool jsonIsArray(const Json* value) {
    return value != nullptr && value->is_array();
}

}  // namespace kl
