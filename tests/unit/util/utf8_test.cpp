/*
 * Checks lossy conversion and validation against one table of byte strings.
 */
#include <gtest/gtest.h>

#include "util/utf8.hpp"

using velmo::util::is_valid_utf8;
using velmo::util::to_utf8_lossy;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    // A0 cannot follow ED, so ED A0 80 gives three replacements, while E2 82 is a valid prefix and
    // gives one. The literal is split after \xFF because the hex escape would otherwise absorb the
    // b.
    const Case cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        {"\xE2\x82", "\xEF\xBF\xBD", false},  // truncated 3-byte sequence: one U+FFFD
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    }
}
