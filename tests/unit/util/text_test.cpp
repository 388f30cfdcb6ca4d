#include <gtest/gtest.h>

#include "util/text.hpp"

using namespace velmo::util;

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnBothEnds) {
    struct Case {
        std::string_view in, out;
    };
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
    EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
}
