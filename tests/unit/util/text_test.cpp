/*
 * Tables of inputs and expected results pin down how the text helpers treat bytes outside ASCII
 * and malformed input. Trimming has to recognise whole UTF-8 sequences, while case folding and
 * number parsing stay within ASCII.
 */
#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace velmo::util;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnBothEnds) {
    struct Case {
        std::string_view in, out;
    };
    // The last row holds bare 0x85 and 0xA0: those are the code point numbers of white space, but
    // in UTF-8 each needs a leading 0xC2, as in the row before.
    const Case cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\nx\x0B\x0C", "x"},
        {"\xC2\xA0"
         "port\xE3\x80\x80",
         "port"},  // no-break space, ideographic space
        {"\xE2\x80\xAF"
         "x\xE2\x80\xA8",
         "x"},  // narrow no-break space, line separator
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // zero-width space is not white space
        {"caf\xC3\xA9 ", "caf\xC3\xA9"},
        {"\xC2\x85", ""},
        {"\x85x\xA0", "\x85x\xA0"},  // stray bytes are not white space
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, AsciiFoldingLeavesOtherBytesAlone) {
    EXPECT_TRUE(iequals_ascii("Content-Length", "content-length"));
    EXPECT_FALSE(iequals_ascii("content-length", "content-lengt"));
    // Upper and lower case e-acute differ only by 0x20 in the second byte, just as ASCII letters
    // do, so folding that bit without a range check would match them.
    EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, ParseU64TakesAsciiDigitsOnly) {
    struct Case {
        const char* in;
        std::optional<std::uint64_t> out;
    };
    const Case cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // a digit of another script
    };
    for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
    // Even when allowed, the plus is optional to the caller's text but must be single and directly
    // followed by a digit.
    EXPECT_EQ(parse_u64("+7", PlusSign::allowed), 7u);
    for (const char* in : {"+", "++7", "-7", "+ 7"})
        EXPECT_EQ(parse_u64(in, PlusSign::allowed), std::nullopt) << in;
}
