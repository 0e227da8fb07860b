#include "base/unicode_text.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(Utf8Validation, AcceptsWellFormedAndRejectsEveryMalformedShape) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"中文 ✓ 😀", true},
        {"\xEF\xBB\xBF{}", true},        // a byte-order mark is text like any other
        {std::string("a\0b", 3), true},  // NUL is a valid code point
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last code point
        {"\x80", false},                 // lone continuation byte
        {"\xC3", false},                 // truncated two-byte sequence
        {"\xE4\xB8", false},             // truncated three-byte sequence
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/" in three bytes
        {"\xED\xA0\x80", false},         // surrogate U+D800
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xFF", false},
        {"ok\xFE", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Decoding, CountsEachMalformedByteAsOneReplacement) {
    EXPECT_EQ(decodeUtf8("a中"), (std::vector<char32_t>{U'a', U'中'}));
    EXPECT_EQ(decodeUtf8("\xE4\xB8x"), (std::vector<char32_t>{0xFFFD, 0xFFFD, U'x'}));
}

TEST(WhiteSpaceTrim, RemovesEveryUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  tool.exe  ", "tool.exe"},
        {"\t\n\v\f\r tool.exe\r\n", "tool.exe"},
        {"\u3000tool.exe\u00A0", "tool.exe"},            // ideographic space, no-break space
        {"\u2028\u2029\u0085\u1680x\u202F\u205F", "x"},  // separators, NEL, ogham, narrow spaces
        {"\u2000\u200Ax\u2009", "x"},
        {"my tool.exe", "my tool.exe"},      // inner spaces stay
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},  // a malformed byte is content, never trimmed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimUnicodeWhiteSpace(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(LowerCase, TurnsCapitalsOfTheCommonScriptsIntoSmallLettersAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Screenshot OCR 2", "screenshot ocr 2"},
        {"ÀÉÎÕÜÞ × ß", "àéîõüþ × ß"},    // Latin-1; the sign × and ß stay
        {"ĀĂĹŁŊŸŹŽ", "āăĺłŋÿźž"},        // Latin Extended-A, both parities and Ÿ
        {"ΣΑΦ ЖЁЯ", "σαφ жёя"},          // Greek and Cyrillic
        {"ＯＣＲ", "ｏｃｒ"},            // full-width Latin
        {"截图 已安装", "截图 已安装"},  // no case: unchanged
        {"Aÿ"
         "Bä¸",
         "aÿ"
         "bä¸"},  // malformed bytes stay as they are
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowerCaseText(c.in), c.out) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace kl
