/*
 * Checks the parsing and error-mapping helpers used when audio is read, then drives a range
 * fetcher through its failure window. Most tests run a table of inputs through one function, with
 * std::nullopt standing for a refusal, so a new rule usually needs just a new row. The last test
 * depends on order and on real time: the variable has to be set when the fetcher is made, and the
 * deadline fixed there then runs out while the test sleeps.
 */
#include "native_audio/io/reads.hpp"
#include "formats/declared_rate.hpp"
#include "support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace na = velmo::native_audio;
using namespace std::chrono_literals;

// The triple is first byte, last byte and total, with the last byte inclusive. Ten bytes are
// numbered 0 to 9, so "0-10/10" is refused while "1-1/2", a single byte, is accepted. A total of
// 2^64 does not fit the 64-bit field and has to be refused, not wrapped to 0.
TEST(Reads, ContentRangeIsParsedStrictly) {
    using T = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    struct Case {
        const char* text;
        std::optional<T> want;
    } cases[] = {
        {"bytes 0-65535/2000000", T{0, 65535, 2000000}},
        {" bytes 0-1/2 ", T{0, 1, 2}},
        {"bytes 0 - 1 / 2", T{0, 1, 2}},
        {"bytes +3-+4/+5", T{3, 4, 5}},
        {"\xC2\xA0"
         "bytes 1-1/2\xE3\x80\x80",
         T{1, 1, 2}},  // Unicode blanks at the ends
        {"bytes 0-99/*", std::nullopt},
        {"bytes 5-4/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"Bytes 0-1/2", std::nullopt},
        {"bytes  ", std::nullopt},
        {"bytes 0-1", std::nullopt},
        {"bytes 01/2", std::nullopt},
        {"bytes -1-2/3", std::nullopt},
        {"bytes 0-/3", std::nullopt},
        {"bytes 0-1/18446744073709551616", std::nullopt},
        {"bytes=0-1/2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(na::parse_content_range(c.text), c.want) << c.text;
}

// A strong tag needs a quote at each end and something between them; blanks outside the quotes are
// ignored.
TEST(Reads, StrongEntityTags) {
    EXPECT_TRUE(na::is_strong_etag("\"abc\""));
    EXPECT_TRUE(na::is_strong_etag("  \"a\"\t"));
    EXPECT_FALSE(na::is_strong_etag("W/\"abc\""));
    EXPECT_FALSE(na::is_strong_etag("abc"));
    EXPECT_FALSE(na::is_strong_etag("\"\""));
    // A lone quote is both the first and the last character, so checking the two ends without the
    // length would accept it.
    EXPECT_FALSE(na::is_strong_etag("\""));
}

// The sign is tested before rounding: "0" is refused, yet "0.4" passes and rounds to 0, so a
// caller can still receive a zero rate. "44100.5" giving 44101 tells half-away rounding from
// half-to-even, which would give 44100.
TEST(Reads, DeclaredRateRoundsHalfAwayAndRefusesNonsense) {
    struct Case {
        // An absent header (nullopt) and an empty one are separate inputs, though both are
        // refused.
        std::optional<std::string> text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"48000", 48000u},
        {" 44100.4 ", 44100u},
        {"44100.5", 44101u},
        {"0.4", 0u},
        {"4.41e4", 44100u},
        {"+96000", 96000u},
        {"4294967295", 4294967295u},
        {"0", std::nullopt},
        {"-48000", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"48k", std::nullopt},
        {"0x10", std::nullopt},
        {"1e999", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmo::formats::parse_declared_rate(c.text), c.want) << c.text.value_or("<none>");
}

// A header of "0.4" parses to a rate of 0, so this function has to turn zero into an error itself.
// The message quotes the header text as received, not the parsed number.
TEST(Reads, WholeFileRateRefusesZeroAndMissing) {
    auto ok = na::whole_file_source_rate(std::string("44100"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 44100u);
    struct Case {
        std::optional<std::string> text;
        const char* message;
    } cases[] = {
        {"0.4", "native_audio_load: source sample rate unavailable (header: Some(\"0.4\"))"},
        {std::nullopt, "native_audio_load: source sample rate unavailable (header: None)"},
        {"a\"b\\", "native_audio_load: source sample rate unavailable (header: Some(\"a\\\"b\\\\\"))"},
    };
    for (const auto& c : cases) {
        auto r = na::whole_file_source_rate(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, na::NativeLoadErrorCode::LoadFailed);
        EXPECT_EQ(r.error().message, c.message);
    }
}

// Header names match in any case, but the values of these two error headers must match exactly:
// "Missing" does not refine the error, which stays FileUnavailable.
TEST(Reads, SidecarErrorAndLayoutHeaders) {
    using H = na::HttpHeaders;
    struct Case {
        H headers;
        std::optional<na::NativeLoadErrorCode> code;
    } cases[] = {
        {{{"X-Velmo-Error", "file_unavailable"}, {"x-velmo-error-reason", "missing"}},
         na::NativeLoadErrorCode::FileMissing},
        {{{"x-velmo-error", "file_unavailable"}, {"x-velmo-error-reason", "Missing"}},
         na::NativeLoadErrorCode::FileUnavailable},
        {{{"x-velmo-error", "file_unavailable"}}, na::NativeLoadErrorCode::FileUnavailable},
        {{{"x-velmo-error", "FILE_UNAVAILABLE"}}, std::nullopt},
        {{{"x-velmo-error", "file_unavailable\x01"}}, std::nullopt},  // unreadable counts as absent
        {{{"x-velmo-error", "other"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = na::read_sidecar_error_headers("native_audio_load", 42, c.headers);
        // Stops the test on a mismatch, so that c.code is known to hold a value wherever e does.
        ASSERT_EQ(e.has_value(), c.code.has_value());
        if (e) {
            EXPECT_EQ(e->code, *c.code);
        }
    }
    auto missing = na::read_sidecar_error_headers(
        "native_audio_load", -7,
        H{{"x-velmo-error", "file_unavailable"}, {"x-velmo-error-reason", "missing"}});
    EXPECT_EQ(missing->message, "native_audio_load: file_missing for file -7");

    // Unlike the error value, the layout value is compared without regard to case.
    for (const char* v : {"refused", "REFUSED", "Refused"})
        EXPECT_TRUE(na::layout_refused_header(H{{"X-Velmo-Layout", v}}));
    // The value is not trimmed either: a trailing blank is enough to make it a different word.
    for (const char* v : {"refuse", "no", "refused "})
        EXPECT_FALSE(na::layout_refused_header(H{{"x-velmo-layout", v}})) << v;
    EXPECT_FALSE(na::layout_refused_header(H{}));
}

TEST(Reads, DebugTexts) {
    EXPECT_EQ(na::optional_text_debug(std::nullopt), "None");
    EXPECT_EQ(na::optional_text_debug(std::string("\"x\"")), "Some(\"\\\"x\\\"\")");
}

// The environment switch is read per fetcher; this test owns the variable while it runs.
TEST(Reads, FaultWindowFailsEveryReadUntilItCloses) {
    // Zero, negative, non-numeric and empty settings all mean that no fault window is opened.
    for (const char* off : {"0", "-5", "abc", ""}) {
        velmo::testsupport::ScopedEnv fault("VELMO_NATIVE_FILL_FAULT_MS", off);
        EXPECT_EQ(na::fill_fault_deadline(), std::nullopt) << off;
    }
    // Surrounding blanks and a plus sign are accepted, giving a window of 60 ms. Both reads in the
    // loop below have to happen inside it.
    velmo::testsupport::ScopedEnv fault("VELMO_NATIVE_FILL_FAULT_MS", " +60 ");
    na::RangeFetcherFactory factory;
    factory.url = "http://127.0.0.1:9/file/1/stream";
    factory.client = na::make_stream_client("00ff");
    auto f = na::make_range_fetcher(factory);
    // Restored before the first read, so the failures below can only come from the deadline the
    // fetcher already holds.
    fault.restore();
    ASSERT_TRUE(f.fault_deadline.has_value());
    // Length 0 fails as well, which shows that the fault check comes before the shortcut for empty
    // ranges.
    for (std::uint64_t len : {0ull, 16ull}) {
        auto r = na::range_fetch(f, 0, len);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, na::RangeReadError::Kind::Transient);
        EXPECT_EQ(r.error().text, "range fetch failed: VELMO_NATIVE_FILL_FAULT_MS injected transient");
    }
    // 70 ms outlasts the 60 ms window, which opened no later than the creation of the fetcher.
    std::this_thread::sleep_for(70ms);
    auto empty = na::range_fetch(f, 5, 0);  // after the window: no request for an empty range
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // The offset is 2^64 - 1, so adding 2 would wrap to 1; the sum has to be caught before it is
    // used as a range.
    auto overflow = na::range_fetch(f, ~0ull, 2);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().text, "range arithmetic overflow");
    // The same factory now yields no deadline, so the window belongs to the one fetcher and not to
    // the factory.
    EXPECT_EQ(na::make_range_fetcher(factory).fault_deadline, std::nullopt);
}
