// Reading the launch environment and the test switches.
#include <gtest/gtest.h>

#include <map>

#include "standin/switches.hpp"

using namespace velmo::standin;

namespace {

// Feeds environment values to read_config through a lookup function and checks the StandinConfig
// that comes back. read() replaces g_env with the given map and passes lookup, which answers from
// that map alone, so a variable left out of the map counts as unset. Problem text is gathered in a
// string that a test can ask for. The tests share the one map, but each read() replaces it whole,
// so no value carries over from one call to the next.
std::map<std::string, std::string> g_env;
// A missing name gives nullopt and a name set to "" gives an empty string, so read_config can tell
// the two apart. The last test checks that it treats them alike.
std::optional<std::string> lookup(const char* name) {
    auto it = g_env.find(name);
    if (it == g_env.end()) return std::nullopt;
    return it->second;
}

// problems_out is overwritten, not appended to, so a string reused for a second call holds just
// that call's reports.
StandinConfig read(std::map<std::string, std::string> env, std::string* problems_out = nullptr) {
    g_env = std::move(env);
    std::string problems;
    auto c = read_config(lookup, problems);
    if (problems_out) *problems_out = problems;
    return c;
}

}  // namespace

TEST(StandinConfig, DefaultsAreOff) {
    std::string problems;
    auto c = read({}, &problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(c.data_dir, ".");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.warmup, std::chrono::milliseconds(1500));
    const TestSwitches& s = c.switches;
    // An optional switch is true here once it holds a value, even a zero delay, so this checks
    // that the delays are unset, not merely 0.
    EXPECT_FALSE(s.port_line_delay || s.omit_port_line || s.exit_code || s.exit_delay || s.crash_report ||
                 s.ignore_range || s.etag_change_after || s.no_sample_rate);
    EXPECT_EQ(s.stderr_lines, 0);
    EXPECT_EQ(s.ping, PingMode::normal);
    EXPECT_EQ(s.etag, EtagMode::strong);
    EXPECT_TRUE(s.error_ids.empty());
    EXPECT_EQ(s.model_loading_count, 0u);
}

TEST(StandinConfig, ReadsEverySwitch) {
    auto c = read({{"DATA_DIR", "/d"},
                   {"SIDECAR_PORT", "8123"},
                   {"VELMO_SIDECAR_TOKEN", "tok"},
                   {"VELMO_STANDIN_WARMUP_MS", "0"},
                   {"VELMO_STANDIN_PORT_LINE_DELAY_MS", "250"},
                   {"VELMO_STANDIN_OMIT_PORT_LINE", "1"},
                   {"VELMO_STANDIN_STDERR_LINES", "4"},
                   {"VELMO_STANDIN_EXIT_CODE", "3"},
                   {"VELMO_STANDIN_EXIT_DELAY_MS", "10"},
                   {"VELMO_STANDIN_CRASH_REPORT", "true"},
                   {"VELMO_STANDIN_PING", "hang"},
                   {"VELMO_STANDIN_ETAG", "weak"},
                   {"VELMO_STANDIN_IGNORE_RANGE", "1"},
                   {"VELMO_STANDIN_ETAG_CHANGE_AFTER", "5"},
                   {"VELMO_STANDIN_ERROR_IDS", "7:missing, -3 , 12:offline"},
                   {"VELMO_STANDIN_NO_SAMPLE_RATE", "1"},
                   {"VELMO_STANDIN_MODEL_LOADING_COUNT", "2"},
                   {"VELMO_STANDIN_INGEST_DELAY_MS", "40"},
                   {"VELMO_STANDIN_COPY_DELAY_MS", "15"}});
    EXPECT_EQ(c.data_dir, "/d");
    EXPECT_EQ(c.port, 8123);
    EXPECT_EQ(c.token, "tok");
    // Zero is a real setting: it must replace the 1500 ms default, not fall back to it.
    EXPECT_EQ(c.warmup, std::chrono::milliseconds(0));
    const TestSwitches& s = c.switches;
    EXPECT_EQ(s.port_line_delay, std::chrono::milliseconds(250));
    EXPECT_TRUE(s.omit_port_line);
    EXPECT_EQ(s.stderr_lines, 4);
    EXPECT_EQ(s.exit_code, 3);
    EXPECT_EQ(s.exit_delay, std::chrono::milliseconds(10));
    EXPECT_TRUE(s.crash_report);
    EXPECT_EQ(s.ping, PingMode::hang);
    EXPECT_EQ(s.etag, EtagMode::weak);
    EXPECT_TRUE(s.ignore_range);
    EXPECT_EQ(s.etag_change_after, 5u);
    // Entries are split at commas and may have spaces around them. " -3 " names no reason, so it
    // gets "unreachable", and a negative id is accepted.
    EXPECT_EQ(s.error_ids,
              (std::map<std::int64_t, std::string>{{7, "missing"}, {-3, "unreachable"}, {12, "offline"}}));
    EXPECT_TRUE(s.no_sample_rate);
    EXPECT_EQ(s.model_loading_count, 2u);
    EXPECT_EQ(s.ingest_delay, std::chrono::milliseconds(40));
    EXPECT_EQ(s.copy_delay, std::chrono::milliseconds(15));
}

TEST(StandinConfig, MalformedValuesAreReportedAndIgnored) {
    std::string problems;
    // 70000 does not fit a 16-bit port and 300 does not fit an 8-bit exit status. "yes" is no flag
    // value, though "1" and "true" are.
    auto c = read({{"SIDECAR_PORT", "70000"},
                   {"VELMO_STANDIN_EXIT_CODE", "300"},
                   {"VELMO_STANDIN_PING", "loud"},
                   {"VELMO_STANDIN_ETAG", "strong-ish"},
                   {"VELMO_STANDIN_IGNORE_RANGE", "yes"},
                   {"VELMO_STANDIN_ERROR_IDS", "abc:missing,5:missing"},
                   {"VELMO_STANDIN_WARMUP_MS", "-1"}},
                  &problems);
    EXPECT_EQ(c.port, 0);
    EXPECT_FALSE(c.switches.exit_code);
    EXPECT_EQ(c.switches.ping, PingMode::normal);
    EXPECT_EQ(c.switches.etag, EtagMode::strong);
    EXPECT_FALSE(c.switches.ignore_range);
    // A bad entry drops only itself: "abc" is not a number, but 5:missing after it is kept.
    EXPECT_EQ(c.switches.error_ids, (std::map<std::int64_t, std::string>{{5, "missing"}}));
    EXPECT_EQ(c.warmup, std::chrono::milliseconds(1500));
    for (const char* name :
         {"SIDECAR_PORT", "EXIT_CODE", "PING", "ETAG", "IGNORE_RANGE", "ERROR_IDS", "WARMUP_MS"})
        EXPECT_NE(problems.find(name), std::string::npos) << name;
    // Empty values count as unset.
    auto e = read({{"VELMO_STANDIN_PING", ""}, {"VELMO_STANDIN_EXIT_CODE", " "}}, &problems);
    // The value of one space counts as empty too, so neither variable is reported.
    EXPECT_EQ(problems, "");
    EXPECT_FALSE(e.switches.exit_code);
}
