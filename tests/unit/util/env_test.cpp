/*
 * Takes one environment variable through unset, empty and filled states and checks what three
 * readers make of each. The rows share that variable, so each sets or clears it before reading.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/env.hpp"

using namespace velmo::util;

// An empty value is a value for env_value and none for env_value_if_not_empty; only exactly "1"
// switches a flag on.
TEST(Env, EmptyValuesAndFlags) {
    const char* name = "VELMO_UTIL_ENV_TEST";
    struct Case {
        // nullopt stands for a variable that is not set at all, which must stay distinct from one
        // set to "".
        std::optional<std::string> set;
        std::optional<std::string> value, value_if_not_empty;
        bool one;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"", "", std::nullopt, false},
        {"1", "1", "1", true},
        {" 1", " 1", " 1", false},
        {"10", "10", "10", false},
        {"true", "true", "true", false},
    };
    for (const auto& c : cases) {
        if (c.set)
            ::setenv(name, c.set->c_str(), 1);
        else
            ::unsetenv(name);
        // The fallback text only labels a failure for the unset row.
        EXPECT_EQ(env_value(name), c.value) << c.set.value_or("<unset>");
        EXPECT_EQ(env_value_if_not_empty(name), c.value_if_not_empty) << c.set.value_or("<unset>");
        EXPECT_EQ(env_is_one(name), c.one) << c.set.value_or("<unset>");
    }
    ::unsetenv(name);
}
