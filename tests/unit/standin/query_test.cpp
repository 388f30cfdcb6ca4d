// Query parsing: NOT terms, and the FTS5 text built from user words (always quoted).
#include <gtest/gtest.h>

#include "standin/search.hpp"

using namespace velmo::standin;

namespace {
using Terms = std::vector<std::vector<std::string>>;
}

TEST(StandinQuery, NotTermsAndWords) {
    struct Case {
        std::string text;
        Terms positive, excluded;
    };
    const std::vector<Case> cases = {
        {"rain", {{"rain"}}, {}},
        {"Heavy  RAIN", {{"heavy"}, {"rain"}}, {}},
        {"explosion NOT debris", {{"explosion"}}, {{"debris"}}},
        {"NOT metal NOT glass", {}, {{"metal"}, {"glass"}}},
        {"cat NOT \"broken glass\" -dog not fur",
         {{"cat"}, {"dog"}, {"not"}, {"fur"}},
         {{"broken", "glass"}}},
        {"rain NOT", {{"rain"}, {"not"}}, {}},  // a trailing NOT excludes nothing
        {"metal-hit_01.wav", {{"metal", "hit", "01", "wav"}}, {}},
        {"\"tin roof\"", {{"tin", "roof"}}, {}},
        {"!!! ???", {}, {}},
        {"caf\xc3\xa9", {{"caf\xc3\xa9"}}, {}},
        {"\"unclosed quote", {{"unclosed"}, {"quote"}}, {}},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.text);
        EXPECT_EQ(q.positive, c.positive) << c.text;
        EXPECT_EQ(q.excluded, c.excluded) << c.text;
    }
}

TEST(StandinQuery, MatchTextQuotesEveryTerm) {
    EXPECT_EQ(fts_match({{"rain"}, {"tin", "roof"}}, "AND"), "\"rain\"* AND \"tin roof\"*");
    EXPECT_EQ(fts_match({{"a"}, {"b"}}, "OR"), "\"a\"* OR \"b\"*");
    EXPECT_EQ(fts_match({}, "AND"), "");
    // Words never carry quotes (the word splitter drops them), and a stray one is doubled.
    EXPECT_EQ(fts_match({{"x\"y"}}, "AND"), "\"x\"\"y\"*");
}
