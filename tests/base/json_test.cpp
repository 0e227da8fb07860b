/*
 * Checks a JSON layer that reports failure through its results rather than by throwing: parsing
 * yields a value or a non-empty error text, typed member reads yield an optional, and writing
 * repairs bad UTF-8. A parse result therefore needs an ok() check before its value is used.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(Json, KeepsMemberOrderOfObjects) {
    auto parsed = parseJson(R"({"en-US":"Name","zh-CN":"名称","b":1})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->begin().key(), "en-US");
    EXPECT_EQ(toJsonText(*parsed), R"({"en-US":"Name","zh-CN":"名称","b":1})");
}

TEST(Json, RefusesTextThatIsNotJsonWithoutThrowing) {
    for (const char* text : {"", "{", "nope", "[1,]", "{\"a\" 1}", "\"\xff\""}) {
        auto parsed = parseJson(text);
        EXPECT_FALSE(parsed.ok()) << text;
        if (!parsed.ok()) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

TEST(Json, RefusesNestingBeyondTheLimitButNotBracketsInStrings) {
    std::string deep(kMaxJsonDepth + 1, '[');
    deep += std::string(kMaxJsonDepth + 1, ']');
    EXPECT_FALSE(parseJson(deep).ok());

    std::string atLimit(kMaxJsonDepth, '[');
    atLimit += std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(parseJson(atLimit).ok());

    // The string ends with an escaped quote, so a depth count that skips strings must also honour
    // the backslash; the 10000 brackets inside it add no depth.
    std::string inString = "\"" + std::string(10000, '[') + "\\\"\"";
    EXPECT_TRUE(parseJson(inString).ok());
}

TEST(Json, TypedReadsAnswerNulloptForWrongTypes) {
    // 2.5 has a fraction and 1e300 exceeds any 64-bit integer, so both fail as integers though
    // they are numbers; null reads like a missing member.
    auto value = parseJson(R"({"s":"x","b":true,"n":2.5,"i":42,"big":1e300,"null":null})").value();
    EXPECT_EQ(jsonString(value, "s"), "x");
    EXPECT_EQ(jsonString(value, "b"), std::nullopt);
    EXPECT_EQ(jsonBool(value, "b"), true);
    EXPECT_EQ(jsonBool(value, "s"), std::nullopt);
    EXPECT_EQ(jsonNumber(value, "n"), 2.5);
    EXPECT_EQ(jsonInteger(value, "n"), std::nullopt);
    EXPECT_EQ(jsonInteger(value, "i"), 42);
    EXPECT_EQ(jsonInteger(value, "big"), std::nullopt);
    EXPECT_EQ(jsonString(value, "null"), std::nullopt);
    EXPECT_EQ(jsonString(value, "missing"), std::nullopt);
    EXPECT_EQ(jsonMember(Json::array({1}), "s"), nullptr);
}

TEST(Json, SerialisesInvalidUtf8WithoutThrowing) {
    Json value = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(toJsonText(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

}  // namespace
}  // namespace kl
