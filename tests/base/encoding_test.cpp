// The URI-component codec that route fragments and account service paths share.

#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// Everything outside the unreserved set is escaped byte by byte over its UTF-8 form, so one
// Chinese character yields three escapes.
TEST(UriComponent, KeepsTheUnreservedSetAndEncodesEverythingElse) {
    EXPECT_EQ(encodeUriComponent("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
    EXPECT_EQ(encodeUriComponent("a/b#c"), "a%2Fb%23c");
    // A space becomes %20, not the plus sign of form encoding, so a literal + is escaped as %2B; %
    // itself becomes %25, or decoding would take it for the start of an escape.
    EXPECT_EQ(encodeUriComponent("a b?c=d&e+f%"), "a%20b%3Fc%3Dd%26e%2Bf%25");
    EXPECT_EQ(encodeUriComponent("工单"), "%E5%B7%A5%E5%8D%95");
    EXPECT_EQ(encodeUriComponent(""), "");
}

TEST(UriComponent, EveryByteSurvivesTheRoundTrip) {
    std::string all;
    // The loop stops below 0x80 because a single higher byte would not be well-formed UTF-8, which
    // decoding refuses; the text appended below supplies sequences of two, three and four bytes
    // instead.
    for (int c = 1; c < 0x80; ++c) {
        all += static_cast<char>(c);
    }
    all += "é中😀";
    std::string encoded = encodeUriComponent(all);
    EXPECT_EQ(encoded.find_first_of("/#? \"<>"), std::string::npos);
    EXPECT_EQ(decodeUriComponent(encoded), all);
}

TEST(UriComponent, DecodingRefusesBrokenEscapesAndMalformedUtf8) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"a%2Fb", "a/b"},
        {"%e4%b8%ad", "中"},
        {"plain", "plain"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%C3%28", std::nullopt},     // a lead byte without its continuation
        {"%ED%A0%80", std::nullopt},  // a surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUriComponent(c.text), c.decoded) << c.text;
    }
}

}  // namespace
}  // namespace kl
