/*
 * Checks that a command can be cut out of its surrounding argument JSON exactly as written,
 * spacing and repeated keys included, and that the command parser then refuses a repeated key.
 */
#include <gtest/gtest.h>

#include "native_audio/commands/command_side.hpp"

namespace velmo::native_audio {
namespace {

TEST(RawMemberText, FindsTheTopLevelMemberAsWritten) {
    struct Case {
        const char* text;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {R"({"cmd":{"kind":"stop","seq":1,"seq":2}})", R"({"kind":"stop","seq":1,"seq":2})"},
        {R"( { "a" : "}\"cmd" , "cmd" : [1, {"x":"]"}] } )", R"([1, {"x":"]"}])"},
        {R"({"cmd":1,"cmd":2})", "2"},
        {R"({"\u0063md":true})", "true"},
        {R"({"other":{"cmd":1}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"cmd":)", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_member_text(c.text, "cmd"), c.want) << c.text;
}

TEST(RawMemberText, ACommandWithAKeyGivenTwiceIsRefused) {
    // nlohmann::json::parse keeps one value for a repeated key, so the parsed copy passed
    // alongside has a single seq. The refusal therefore has to come from the raw text.
    const char* raw = R"({"cmd":{"kind":"stop","seq":4294967297,"seq":4294967298,"gen":1,"params":{}}})";
    auto parsed = native_cmd_from_args(raw, nlohmann::json::parse(raw));
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("duplicate field `seq`"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace velmo::native_audio
