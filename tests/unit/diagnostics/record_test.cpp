/*
 * Pins the exact text that record_to_json makes of a DiagRecord, along with the helpers behind it
 * for escaping, field insertion and timestamps. Most tests start from one fixed record, change a
 * single part and search the resulting line for the expected piece. Log readers depend on this
 * form: one line per record, a fixed member order, sorted fields, and numbers without exponents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/record.hpp"

namespace velmo::diagnostics {
namespace {

DiagRecord sample(Fields fields = {}) {
    DiagRecord r;
    r.ts = "2023-11-14T22:13:20.999Z";
    r.mono_ms = 42;
    r.launch_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    r.proc = ProcKind::Rust;
    r.gen = 0;
    r.seq = 7;
    r.level = Level::Warn;
    r.event = "app.start";
    r.msg = "app started";
    r.fields = std::move(fields);
    return r;
}

TEST(RecordLine, TenMembersInOrderWithoutWhiteSpace) {
    // The whole line is compared, so a moved member, an added space or a trailing line feed would
    // all fail. The line feed is not part of the record's text.
    EXPECT_EQ(record_to_json(sample()),
              "{\"ts\":\"2023-11-14T22:13:20.999Z\",\"mono_ms\":42,\"launch_id\":\"1b4e28ba-2fa1-41d2-883f-"
              "0016d3cca427\","
              "\"proc\":\"rust\",\"gen\":0,\"seq\":7,\"level\":\"WARN\",\"event\":\"app.start\",\"msg\":"
              "\"app started\","
              "\"fields\":{}}");
}

TEST(RecordLine, ProcKindsAndLevelsByName) {
    auto r = sample();
    r.proc = ProcKind::Python;
    r.gen = 3;
    r.level = Level::Trace;
    const auto line = record_to_json(r);
    EXPECT_NE(line.find("\"proc\":\"python\",\"gen\":3,"), std::string::npos);
    EXPECT_NE(line.find("\"level\":\"TRACE\""), std::string::npos);
    r.proc = ProcKind::Web;
    r.level = Level::Fatal;
    EXPECT_NE(record_to_json(r).find("\"proc\":\"web\""), std::string::npos);
    EXPECT_NE(record_to_json(r).find("\"level\":\"FATAL\""), std::string::npos);
}

TEST(RecordLine, FieldKeysSortedByteWiseAndLastDuplicateWins) {
    // A Fields list may hold a key twice until it is written. Byte order puts B (0x42) before a
    // (0x61), and of the two values for a the later one, 4, is written.
    Fields f{{"b", std::int64_t{1}}, {"a", std::int64_t{2}}, {"B", std::int64_t{3}}, {"a", std::int64_t{4}}};
    const auto line = record_to_json(sample(std::move(f)));
    EXPECT_NE(line.find("\"fields\":{\"B\":3,\"a\":4,\"b\":1}}"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '}');

    Fields g;
    // insert_field, unlike a plain list, never leaves two entries under one key.
    insert_field(g, "k", std::string("first"));
    insert_field(g, "k", std::string("second"));
    EXPECT_EQ(g.size(), 1u);
}

TEST(RecordLine, ManyFieldsStillSorted) {
    Fields f;
    // The keys go in from k130 down to k101. All have three digits, so byte order and number order
    // agree.
    for (int i = 30; i > 0; --i) f.emplace_back("k" + std::to_string(100 + i), std::int64_t{i});
    const auto line = record_to_json(sample(std::move(f)));
    EXPECT_LT(line.find("\"k101\""), line.find("\"k130\""));
}

TEST(RecordLine, ValueForms) {
    struct Case {
        FieldValue value;
        std::string written;
    };
    // Doubles are written without an exponent and whole ones without a decimal point: -1.5e300
    // becomes -15 and 299 zeros, and 5e-324 gets 323 zeros between the point and the 5. Negative
    // zero keeps its sign. NaN and the infinities become null, as JSON has no number for them.
    // Integers keep every digit at both ends of the 64-bit range.
    const Case cases[] = {
        {3.0, "3"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        // Large magnitudes: the shortest round-trip digits padded with zeros, never the exact
        // integer the double holds.
        {18446744073709551616.0, "18446744073709552000"},
        {1e23, "100000000000000000000000"},
        {-1.5e300, "-15" + std::string(299, '0')},
        {123456.789, "123456.789"},
        {-0.00012, "-0.00012"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        {-0.0, "-0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::int64_t{-5}, "-5"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {true, "true"},
        {false, "false"},
        {nullptr, "null"},
        {std::string("x"), "\"x\""},
    };
    for (const auto& c : cases) {
        const auto line = record_to_json(sample({{"v", c.value}}));
        // The closing braces are part of the search, so a value that merely begins with the
        // expected text, such as 30 for 3, does not pass.
        EXPECT_NE(line.find(std::string("\"fields\":{\"v\":") + c.written + "}}"), std::string::npos) << line;
    }
}

TEST(RecordLine, NarrowerTypesNeedNoCast) {
    const std::uint32_t gen = 4'000'000'000u;
    const std::uint16_t port = 8080;
    // 4000000000 is above the signed 32-bit maximum and would turn negative if narrowed on the
    // way. 0.25f is exact in binary, so widening it to double adds no digits.
    const Fields f{{"gen", gen}, {"port", port}, {"n", -3},
                   {"f", 0.25f}, {"t", "text"},  {"v", std::string_view("sv")},
                   {"b", true}};
    EXPECT_NE(record_to_json(sample(f)).find("\"fields\":{\"b\":true,\"f\":0.25,\"gen\":4000000000,\"n\":-3,"
                                             "\"port\":8080,\"t\":\"text\",\"v\":\"sv\"}}"),
              std::string::npos)
        << record_to_json(sample(f));
}

TEST(RecordLine, Escapes) {
    std::string out;
    push_json_escaped(out, "q\" b\\ t\t n\n r\r \x01 \x08 \x1b \x7f / \xC3\xA9");
    EXPECT_EQ(out, "q\\\" b\\\\ t\\t n\\n r\\r \\u0001 \\u0008 \\u001b \x7f / \xC3\xA9");

    auto r = sample();
    // A raw line break in event or msg would split one record into two broken log lines.
    r.event = "two\nlines";
    r.msg = "and\r\nmore";
    const auto line = record_to_json(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(RecordLine, InvalidUtf8IsWrittenAsReplacementCharacters) {
    std::string out;
    // The literal is split because a hex escape takes in all hex digits that follow, and b is one.
    push_json_escaped(out, std::string_view("a\xFF"
                                            "b",
                                            3));
    EXPECT_EQ(out,
              "a\xEF\xBF\xBD"
              "b");
}

TEST(RecordLine, UtcMillis) {
    EXPECT_EQ(format_utc_millis(0, 0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_millis(951'782'400, 5), "2000-02-29T00:00:00.005Z");
    EXPECT_EQ(format_utc_millis(1'700'000'000, 999), "2023-11-14T22:13:20.999Z");
    // Times before 1970 must round down: second -1 is the last second of 1969, not a negative
    // field.
    EXPECT_EQ(format_utc_millis(-1, 0), "1969-12-31T23:59:59.000Z");
    EXPECT_EQ(format_utc_millis(253'402'300'799, 0), "9999-12-31T23:59:59.000Z");
    // 24 characters is the same length the intake tests expect of a timestamp.
    EXPECT_EQ(now_utc_millis().size(), 24u);
}

}  // namespace
}  // namespace velmo::diagnostics
