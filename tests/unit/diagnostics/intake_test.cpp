/*
 * Tests the path a batch of page records takes: decode_web_records checks the shape of the whole
 * batch and refuses it on one bad record, then ingest_web_records filters record by record and
 * writes the survivors to velmo-web.log. The Intake fixture gives each test its own folder and
 * state, runs both steps and parses the log back, so the assertions look at written lines and not
 * at return values. The IntakeDecoding tests need no fixture: they cover refused batches, and a
 * disabled or null state.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/global.hpp"
#include "diagnostics/intake.hpp"
#include "test_support.hpp"

namespace velmo::diagnostics {
namespace {
using nlohmann::json;
using testing::lines_of;
using testing::read_file;
using testing::TempDir;

// Builds the object form of a record that passes every check as long as the event is known. Tests
// spoil one member at a time, so a dropped record points to that member.
json web(std::string event, std::string level = "INFO", json fields = json::object()) {
    return json{{"ts", "2024-01-02T03:04:05.678Z"},
                {"mono_ms", 12},
                {"seq", 3},
                {"level", std::move(level)},
                {"event", std::move(event)},
                {"fields", std::move(fields)}};
}

class Intake : public ::testing::Test {
  protected:
    void SetUp() override { state_ = make_diag_state(dir_.path(), {}); }

    // Returns every line in the log, not just those of this batch: a second call in one test also
    // sees the first call's records. A refused batch is reported as a test failure, but the log is
    // still read and returned.
    std::vector<json> ingest(const json& batch) {
        auto decoded = decode_web_records(batch);
        EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error());
        if (decoded.ok()) ingest_web_records(state_.get(), decoded.value());
        std::vector<json> out;
        for (const auto& line : lines_of(read_file(dir_ / "velmo-web.log"))) out.push_back(json::parse(line));
        return out;
    }

    // Sends one record with these fields and returns the fields as written. The log keeps growing
    // across calls, so the count taken beforehand proves that a line was added; without that
    // check, back() could silently return the record of an earlier call.
    json fields_of(json fields) {
        const std::size_t before = lines_of(read_file(dir_ / "velmo-web.log")).size();
        auto written = ingest(json::array({web("app.mount", "INFO", std::move(fields))}));
        EXPECT_EQ(written.size(), before + 1);
        return written.empty() ? json() : written.back()["fields"];
    }

    // Declared before state_ because members are destroyed in reverse order: the state goes first,
    // while its folder is still there.
    TempDir dir_;
    std::unique_ptr<DiagState> state_;
};

TEST_F(Intake, AcceptedRecordTakesTheBackEndsIdentity) {
    json rec = web("sidecar.retry", "WARN");
    // The page sends its own launch_id, proc and msg, and all three must be replaced. Its seq,
    // mono_ms, level and ts are kept.
    rec["launch_id"] = "page-id";
    rec["proc"] = "rust";
    rec["msg"] = "page message";
    const auto written = ingest(json::array({rec}));
    ASSERT_EQ(written.size(), 1u);
    const auto& w = written[0];
    EXPECT_EQ(w["launch_id"], launch_id());
    EXPECT_EQ(w["proc"], "web");
    EXPECT_EQ(w["gen"], 0);
    EXPECT_EQ(w["seq"], 3);
    EXPECT_EQ(w["mono_ms"], 12);
    EXPECT_EQ(w["level"], "WARN");
    // The text belongs to the event, so the page cannot choose the wording of a log line.
    EXPECT_EQ(w["msg"], "request retried");
    EXPECT_EQ(w["ts"], "2024-01-02T03:04:05.678Z");
}

TEST_F(Intake, EventsAndLevelsMustMatchExactly) {
    // Only the last record survives. The others fail on the case of the level, a longer level
    // name, a trailing space, the case of the event, an unknown event, and a level under the
    // minimum. Nothing is trimmed or folded to make a match.
    const auto written = ingest(json::array({
        web("app.mount", "warn"),
        web("app.mount", "WARNING"),
        web("app.mount ", "INFO"),
        web("APP.MOUNT", "INFO"),
        web("unknown.event", "INFO"),
        web("app.mount", "DEBUG"),  // below the minimum
        web("startup_fault.rendered", "FATAL"),
    }));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["event"], "startup_fault.rendered");
    EXPECT_EQ(written[0]["msg"], "startup fault screen rendered");
}

TEST_F(Intake, AtMost500RecordsAreExamined) {
    json batch = json::array();
    // With 501 valid records the last one is left out, yet the batch still decodes, so the cap
    // belongs to ingesting and is no reason to refuse the batch.
    for (int i = 0; i < 501; ++i) batch.push_back(web("app.mount"));
    EXPECT_EQ(ingest(batch).size(), 500u);
}

TEST_F(Intake, DroppedRecordsCountTowardsTheCap) {
    json batch = json::array();
    // The cap counts records looked at, not records written: 500 unknown events use it up, and the
    // valid record in place 501 is never reached.
    for (int i = 0; i < 500; ++i) batch.push_back(web("not.known"));
    batch.push_back(web("app.mount"));
    EXPECT_TRUE(ingest(batch).empty());
}

TEST_F(Intake, TimestampKeptOnlyInRecordForm) {
    json odd = web("app.mount");
    // This has the length and the closing Z of a timestamp but no digits, and it is still kept, so
    // the check on form is no check for a real date.
    odd["ts"] = "xxxxxxxxxxxxxxxxxxxxxxxZ";
    json short_ts = web("app.mount");
    short_ts["ts"] = "2024-01-02T03:04:05Z";
    const auto written = ingest(json::array({odd, short_ts}));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["ts"], "xxxxxxxxxxxxxxxxxxxxxxxZ");
    // A timestamp without milliseconds does not cost the record its place in the log. Another one
    // of the full 24 characters is written instead.
    EXPECT_NE(written[1]["ts"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(written[1]["ts"].get<std::string>().size(), 24u);
}

TEST_F(Intake, FieldsAreFilteredByKeyAndKind) {
    // not_a_key goes because the key is unknown, has_app because a string is the wrong kind for
    // it. The fields beside them and the record itself stay.
    EXPECT_EQ(fields_of({{"port", 8080}, {"not_a_key", 1}, {"has_app", "yes"}, {"variant", "search"}}),
              (json{{"port", 8080}, {"variant", "search"}}));
}

// A failure's reason is kept as the back end keeps its own texts: paths redacted, cut to length.
TEST_F(Intake, ADetailIsKeptRedacted) {
    const auto kept =
        fields_of({{"detail", "could not write /home/ann/.local/share/x/updates/1.1.0/a.part: full"},
                   {"error_class", "string"}});
    ASSERT_TRUE(kept.contains("detail")) << kept.dump();
    const std::string detail = kept["detail"];
    EXPECT_EQ(detail.find("/home/ann"), std::string::npos) << detail;
    // rfind with position 0 can only match at the start, so this is a prefix test. The words
    // before the path and the reason after it must both outlive the redaction.
    EXPECT_EQ(detail.rfind("could not write path#", 0), 0u) << detail;
    EXPECT_NE(detail.find(": full"), std::string::npos) << detail;
    // size() counts bytes: 400 letters and the three UTF-8 bytes of the ellipsis make 403.
    EXPECT_EQ(fields_of({{"detail", std::string(1000, 'd')}})["detail"].get<std::string>().size(),
              400u + std::string("\u2026").size());
    // An empty or non-string detail loses only the field; fields_of still expects the record to be
    // written.
    EXPECT_FALSE(fields_of({{"detail", ""}}).contains("detail"));
    EXPECT_FALSE(fields_of({{"detail", 5}}).contains("detail"));
}

TEST_F(Intake, ValueKinds) {
    struct Case {
        const char* key;
        json value;
        bool kept;
    };
    // Most rows come in pairs around a rule: null is fine for kind but not for source, 64
    // characters fit variant and 65 do not, 128 fit failed_sections and 129 do not. A value that
    // breaks its rule is left out whole, never shortened or converted.
    const Case cases[] = {
        {"source", nullptr, false},
        {"source", "devicechange", true},
        {"source", "other", false},
        {"kind", nullptr, true},
        {"kind", "unknown", true},
        {"endpoint", "/file/{id}/stream_2", true},
        {"endpoint", "/File/x", false},
        {"endpoint", "file/x", false},
        {"app_version", "1.4.0-beta+7", true},
        {"app_version", std::string(33, '1'), false},
        {"app_version", "", false},
        {"failed_sections", "search,app,preview", true},
        {"failed_sections", std::string(128, 'a'), true},
        {"failed_sections", std::string(129, 'a'), false},
        {"variant", std::string(64, 'v'), true},
        {"variant", std::string(65, 'v'), false},
        {"variant", "caf\xC3\xA9", false},
        {"action", "restart_velmo", true},
        {"action", "restart", false},
        {"error_code", "untyped", true},
        {"error_code", "no_decoder", true},
        {"error_code", "header_overflow", true},
        {"error_code", "No_decoder", false},
        {"error_code", "export_failed", false},
        {"host_fault", "timeout", true},
        {"has_app", true, true},
        {"has_app", 1, false},
        {"port", json::array({1}), false},
        {"port", json::object(), false},
        {"where", "a b", false},
    };
    for (const auto& c : cases) {
        const json f = fields_of({{c.key, c.value}});
        EXPECT_EQ(f.contains(c.key), c.kept) << c.key << " = " << c.value.dump();
        // A kept value must also arrive unchanged; being present is not enough.
        if (c.kept) {
            EXPECT_EQ(f[c.key], c.value) << c.key;
        }
    }
}

TEST_F(Intake, NumberConversions) {
    const json f = fields_of({{"uptime_ms", std::numeric_limits<std::uint64_t>::max()},
                              {"preview_seek", 12.5},
                              {"attempt", -1},
                              {"status", 9223372036854775807LL},
                              {"hw_rate", 1e3}});
    EXPECT_TRUE(f["uptime_ms"].is_number_float());
    // The largest unsigned 64-bit value does not fit a signed one and is written as a double. It
    // rounds to 2^64, and so does the literal here, so the two compare equal.
    EXPECT_EQ(f["uptime_ms"].get<double>(), 18446744073709551615.0);
    EXPECT_EQ(f["preview_seek"], 12.5);
    EXPECT_EQ(f["attempt"], -1);
    EXPECT_EQ(f["status"], 9223372036854775807LL);
    // The json library compares integers and floats by value, so this holds whether the log says
    // 1000 or 1000.0.
    EXPECT_EQ(f["hw_rate"], 1000);
}

TEST_F(Intake, ArrayFormAndMissingFields) {
    // The array form has no keys, so position alone gives the meaning: five members, or six with
    // the fields last. Both forms may share a batch, and fields left out are written as an empty
    // object.
    const auto written = ingest(json::array({
        json::array({"2024-01-02T03:04:05.678Z", 1, 2, "INFO", "audio.ctx"}),
        json::array({"2024-01-02T03:04:05.678Z", 1, 3, "INFO", "audio.ctx", {{"state", "running"}}}),
        json{{"ts", "2024-01-02T03:04:05.678Z"},
             {"mono_ms", 0},
             {"seq", 4},
             {"level", "ERROR"},
             {"event", "audio.wedge"}},
    }));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0]["fields"], json::object());
    EXPECT_EQ(written[1]["fields"], (json{{"state", "running"}}));
    EXPECT_EQ(written[2]["fields"], json::object());
}

TEST(IntakeDecoding, OneBadRecordRefusesTheWholeBatch) {
    const json good = web("app.mount");
    // Each entry has one fault: a negative mono_ms, a fractional one, no seq, a numeric ts, fields
    // that are no object, an array one member short, an array one too long, and a bare string.
    const json bad_cases[] = {
        json{{"ts", "t"}, {"mono_ms", -1}, {"seq", 1}, {"level", "INFO"}, {"event", "app.mount"}},
        json{{"ts", "t"}, {"mono_ms", 1.5}, {"seq", 1}, {"level", "INFO"}, {"event", "app.mount"}},
        json{{"ts", "t"}, {"mono_ms", 1}, {"level", "INFO"}, {"event", "app.mount"}},
        json{{"ts", 5}, {"mono_ms", 1}, {"seq", 1}, {"level", "INFO"}, {"event", "app.mount"}},
        json{{"ts", "t"},
             {"mono_ms", 1},
             {"seq", 1},
             {"level", "INFO"},
             {"event", "app.mount"},
             {"fields", json::array()}},
        json::array({"t", 1, 2, "INFO"}),
        json::array({"t", 1, 2, "INFO", "app.mount", json::object(), 7}),
        json("record"),
    };
    for (const auto& bad : bad_cases) {
        // The bad record comes second, so the error must name record 1, counting from zero. The
        // good one before it is refused along with it.
        auto decoded = decode_web_records(json::array({good, bad}));
        EXPECT_FALSE(decoded.ok()) << bad.dump();
        if (!decoded.ok()) {
            EXPECT_NE(decoded.error().find("record 1"), std::string::npos);
        }
    }
    // The batch itself must be an array, but an empty one is valid.
    EXPECT_FALSE(decode_web_records(json::object()).ok());
    EXPECT_TRUE(decode_web_records(json::array()).ok());
}

TEST(IntakeDecoding, DisabledStateWritesNothing) {
    TempDir dir;
    // The state gets a subfolder that does not exist yet, so even creating the folder would show
    // up in the last check.
    auto state = make_diag_state(dir / "diagnostics", {.disabled = true, .verbose = false});
    auto decoded = decode_web_records(json::array({web("app.mount", "FATAL")}));
    ASSERT_TRUE(decoded.ok());
    ingest_web_records(state.get(), decoded.value());
    // A null state must be accepted too, and do nothing.
    ingest_web_records(nullptr, decoded.value());
    EXPECT_FALSE(std::filesystem::exists(dir / "diagnostics"));
}

}  // namespace
}  // namespace velmo::diagnostics
