/*
 * Chains small functions that can fail and checks that either the value or the first error, with
 * its text unchanged, reaches the caller.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_of_two(const char* s) {
    // Order matters: for "" the terminator fails here, so s[1], past the end, is not read.
    const int a = VELMO_TRY(parse_digit(s[0]));
    const int b = VELMO_TRY(parse_digit(s[1]));
    return a + b;
}

Status both_digits(const char* s) {
    // Drops the sum; only an error is carried over.
    VELMO_TRY_STATUS(sum_of_two(s));
    return {};
}

TEST(ResultTry, PassesTheValueOnAndTheFirstErrorOut) {
    EXPECT_EQ(sum_of_two("34").value(), 7);
    EXPECT_EQ(sum_of_two("x4").error(), "not a digit: x");
    EXPECT_EQ(sum_of_two("3y").error(), "not a digit: y");
    EXPECT_TRUE(both_digits("12").ok());
    EXPECT_EQ(both_digits("1z").error(), "not a digit: z");
}

}  // namespace
}  // namespace velmo
