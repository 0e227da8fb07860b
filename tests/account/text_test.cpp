// The text rules of the account client: white space as the page knows it, UTF-16 lengths, and
// URI-component encoding of path parameters.

#include "account/text.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(TrimText, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\t\r\n a\n", "a"},
        {"\u3000全角空格\u3000", "全角空格"},  // ideographic space
        {"\u00A0x\u2009", "x"},                // no-break space, thin space
        {"\uFEFFx\u2028", "x"},                // byte order mark, line separator
        {"a\u3000b", "a\u3000b"},              // inner white space stays
        {"\xFF  ", "\xFF"},                    // an invalid byte is not white space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimText(c.input), c.expected) << c.input;
    }
}

TEST(CollapseWhiteSpace, RunsBecomeOneSpaceAndTheEndsGo) {
    EXPECT_EQ(collapseWhiteSpace("  line one\r\n\tline\u3000\u3000two  "), "line one line two");
    EXPECT_EQ(collapseWhiteSpace("\n\u3000\t"), "");
    EXPECT_EQ(collapseWhiteSpace("same"), "same");
}

TEST(Utf16Length, CountsCodeUnitsNotBytes) {
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abcdefgh"), 8u);
    EXPECT_EQ(utf16Length("密码密码"), 4u);     // 12 bytes, 4 units
    EXPECT_EQ(utf16Length("\U0001F600x"), 3u);  // an emoji takes a surrogate pair
    EXPECT_EQ(utf16Length("\xE5\xAF"), 2u);     // a cut-off sequence: one unit per byte
}

TEST(Utf16Prefix, CutsAtUnitsAndNeverSplitsACharacter) {
    EXPECT_EQ(utf16Prefix("abcdef", 3), "abc");
    EXPECT_EQ(utf16Prefix("密码abc", 3), "密码a");
    EXPECT_EQ(utf16Prefix("ab\U0001F600c", 3), "ab");  // the emoji would straddle the cut
    EXPECT_EQ(utf16Prefix("ab\U0001F600c", 4), "ab\U0001F600");
    EXPECT_EQ(utf16Prefix("short", 42), "short");
}

}  // namespace
}  // namespace kl
