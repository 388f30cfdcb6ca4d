/*
 * Pins down how playback commands and their parameters are read from JSON, how the parameters are
 * brought into range, and how load results and load errors are worded. Commands go through the
 * text parser, and those it accepts are parsed again from a ready-made JSON value, which must give
 * the same seq and tag. The later tests feed errors into helpers that either replace them with a
 * more specific one or hand them back unchanged. Tables of cases drive the larger tests, and
 * messages are mostly compared as whole strings, so changing a word in one means changing it here
 * too.
 */
#include "native_audio/core/commands.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmo::native_audio {
namespace {

using ::testing::HasSubstr;

// Shared by the command tests. The checks in ObjectAndPositionalForms spell out these values
// again, and params_array there repeats them by position, so a change here has to be made in all
// three places.
constexpr const char* kParams =
    R"({"rate":1.5,"pitch_semitones":-2,"preserve_pitch":true,"volume":0.8,"region_start_s":1.0,)"
    R"("region_end_s":2.5,"loop_region":true,"loop_file":false})";

// The head is an object left open: it needs at least one member and no closing brace, because this
// adds a comma, the params member and the brace. For example, {"kind":"sync","seq":1 becomes
// {"kind":"sync","seq":1,"params":{...}}.
std::string with_params(const std::string& head) { return head + R"(,"params":)" + kParams + "}"; }

// A command may be an object with its keys in any order or an array with the kind first. In array
// form play and seek carry the position between gen and params, while stop takes an optional tag
// after params.
TEST(NativeCmdParse, ObjectAndPositionalForms) {
    struct Case {
        const char* name;
        std::string json;
        NativeCmdKind kind;
        std::uint64_t seq, gen;
        double pos;
        std::string tag;
    };
    // The same eight values as kParams, in the order the positional form expects: rate, pitch,
    // preserve_pitch, volume, region start, region end, loop_region, loop_file.
    const std::string params_array = R"([1.5,-2,true,0.8,1.0,2.5,true,false])";
    // 4294967297 is 2^32 + 1 and would turn into 1 if seq passed through 32 bits;
    // 18446744073709551615 is 2^64 - 1, the top of the unsigned range, and would lose digits as a
    // double. Kinds that carry no position are expected to report 0.0, and a stop without a tag
    // gives an empty tag.
    const Case cases[] = {
        {"play", with_params(R"({"kind":"play","seq":4294967297,"gen":3,"pos_s":1.25)"), NativeCmdKind::Play,
         4294967297ull, 3, 1.25, ""},
        {"kind last, unknown key ignored",
         R"({"seq":1,"gen":2,"extra":[1,{"x":null}],"params":)" + std::string(kParams) +
             R"(,"pos_s":0,"kind":"seek"})",
         NativeCmdKind::Seek, 1, 2, 0.0, ""},
        {"stop without tag", with_params(R"({"kind":"stop","seq":5,"gen":6)"), NativeCmdKind::Stop, 5, 6, 0.0,
         ""},
        {"stop with tag", with_params(R"({"kind":"stop","seq":5,"gen":6,"tag":"ended")"), NativeCmdKind::Stop,
         5, 6, 0.0, "ended"},
        {"largest seq", with_params(R"({"kind":"sync","seq":18446744073709551615,"gen":0)"),
         NativeCmdKind::Sync, 18446744073709551615ull, 0, 0.0, ""},
        {"play_pause", with_params(R"({"kind":"play_pause","seq":9,"gen":9)"), NativeCmdKind::PlayPause, 9, 9,
         0.0, ""},
        {"positional play", R"(["play",7,8,2.5,)" + std::string(kParams) + "]", NativeCmdKind::Play, 7, 8,
         2.5, ""},
        {"positional params", R"(["seek",7,8,2.5,)" + params_array + "]", NativeCmdKind::Seek, 7, 8, 2.5, ""},
        {"positional stop without tag", R"(["stop",1,2,)" + params_array + "]", NativeCmdKind::Stop, 1, 2,
         0.0, ""},
        {"positional stop with tag", R"(["stop",1,2,)" + params_array + R"(,"t"])", NativeCmdKind::Stop, 1, 2,
         0.0, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = parse_native_cmd_text(c.json);
        // Has to be an ASSERT, since the lines below read through cmd. A failure ends the whole
        // test, so the rows after it do not run.
        ASSERT_TRUE(cmd.ok()) << cmd.error();
        EXPECT_EQ(cmd->kind, c.kind);
        EXPECT_EQ(cmd->seq, c.seq);
        EXPECT_EQ(cmd->gen, c.gen);
        // Exact comparison works because the positions used, such as 1.25 and 2.5, have exact
        // binary forms.
        EXPECT_EQ(cmd->pos_s, c.pos);
        EXPECT_EQ(cmd->tag, c.tag);
        EXPECT_EQ(cmd->params.rate, 1.5);
        EXPECT_EQ(cmd->params.pitch_semitones, -2.0);
        EXPECT_TRUE(cmd->params.preserve_pitch);
        EXPECT_EQ(cmd->params.region_start_s, 1.0);
        EXPECT_EQ(cmd->params.region_end_s, 2.5);
        EXPECT_TRUE(cmd->params.loop_region);
        EXPECT_FALSE(cmd->params.loop_file);

        // The same value already parsed parses the same way.
        auto again = parse_native_cmd(nlohmann::json::parse(c.json));
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->seq, c.seq);
        EXPECT_EQ(again->tag, c.tag);
    }
}

// Each row holds one refused command and its complete error text. Values of the wrong type are
// named together with what was expected in their place.
TEST(NativeCmdParse, Refusals) {
    const std::string p = kParams;
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    // 18446744073709551616 is 2^64, one past the range, so the JSON library reads it as a double
    // and the error speaks of a floating point number. Array lengths leave out the kind:
    // ["play",1,2] counts as 2. Stop is described as having 4 elements although 3 are accepted,
    // the tag being optional. In the duplicate rate and "rate as text" rows other params are
    // absent too, yet the bad key or value is what gets reported, ahead of any missing field.
    const Case cases[] = {
        {"stop tag null", with_params(R"({"kind":"stop","seq":1,"gen":1,"tag":null)"),
         "invalid type: null, expected a string"},
        {"negative seq", with_params(R"({"kind":"sync","seq":-1,"gen":1)"),
         "invalid value: integer `-1`, expected u64"},
        {"fractional seq", with_params(R"({"kind":"sync","seq":1.5,"gen":1)"),
         "invalid type: floating point `1.5`, expected u64"},
        {"seq as text", with_params(R"({"kind":"sync","seq":"1","gen":1)"),
         R"(invalid type: string "1", expected u64)"},
        {"seq beyond 64 bits", with_params(R"({"kind":"sync","seq":18446744073709551616,"gen":1)"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"duplicate seq", with_params(R"({"kind":"sync","seq":1,"seq":2,"gen":1)"), "duplicate field `seq`"},
        {"duplicate kind", with_params(R"({"kind":"sync","kind":"sync","seq":1,"gen":1)"),
         "duplicate field `kind`"},
        {"duplicate param", R"({"kind":"sync","seq":1,"gen":1,"params":{"rate":1,"rate":2}})",
         "duplicate field `rate`"},
        {"missing kind", with_params(R"({"seq":1,"gen":1)"), "missing field `kind`"},
        {"missing gen", with_params(R"({"kind":"sync","seq":1)"), "missing field `gen`"},
        {"missing pos_s", with_params(R"({"kind":"play","seq":1,"gen":1)"), "missing field `pos_s`"},
        {"missing volume",
         R"({"kind":"sync","seq":1,"gen":1,"params":{"rate":1,"pitch_semitones":0,"preserve_pitch":false,)"
         R"("loop_region":false,"loop_file":false}})",
         "missing field `volume`"},
        {"unknown kind", with_params(R"({"kind":"rewind","seq":1,"gen":1)"),
         "unknown variant `rewind`, expected one of `play`, `play_pause`, `seek`, `stop`, `sync`"},
        {"kind not text", with_params(R"({"kind":3,"seq":1,"gen":1)"),
         "invalid type: integer `3`, expected variant identifier"},
        {"bool as number",
         R"({"kind":"sync","seq":1,"gen":1,"params":)" +
             std::string(R"({"rate":1,"pitch_semitones":0,"preserve_pitch":1,"volume":1,)") +
             R"("loop_region":false,"loop_file":false}})",
         "invalid type: integer `1`, expected a boolean"},
        {"rate as text", R"({"kind":"sync","seq":1,"gen":1,"params":{"rate":"fast"}})",
         R"(invalid type: string "fast", expected f64)"},
        {"not an object", R"("play")",
         R"(invalid type: string "play", expected internally tagged enum NativeCmd)"},
        {"params not an object", R"({"kind":"sync","seq":1,"gen":1,"params":true})",
         "invalid type: boolean `true`, expected struct NativeParams"},
        {"short play array", R"(["play",1,2])",
         "invalid length 2, expected struct variant NativeCmd::Play with 4 elements"},
        {"short sync array", R"(["sync",1])",
         "invalid length 1, expected struct variant NativeCmd::Sync with 3 elements"},
        {"short stop array", R"(["stop",1,2])",
         "invalid length 2, expected struct variant NativeCmd::Stop with 4 elements"},
        {"surplus element", R"(["sync",1,2,)" + p + R"(,"x"])",
         "invalid length 4, expected struct variant NativeCmd::Sync with 3 elements"},
        {"short params array", R"(["sync",1,2,[1,0,false,1,null,null,false]])",
         "invalid length 7, expected struct NativeParams with 8 elements"},
        {"empty array", "[]", "invalid length 0, expected internally tagged enum NativeCmd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cmd = parse_native_cmd_text(c.json);
        ASSERT_FALSE(cmd.ok());
        EXPECT_EQ(cmd.error(), c.error);
    }
}

// Input that is cut off, empty or followed by other text must come back as an error result instead
// of a command.
TEST(NativeCmdParse, BrokenTextAndDeepNesting) {
    EXPECT_FALSE(parse_native_cmd_text("{\"kind\":").ok());
    EXPECT_FALSE(parse_native_cmd_text("").ok());
    EXPECT_FALSE(parse_native_cmd_text(R"({"kind":"sync"} trailing)").ok());
    // The 100000 nested arrays sit under x, an unknown key. Unknown keys are otherwise ignored,
    // but skipping their values must still respect the depth limit, because recursing once per
    // level could exhaust the stack.
    const std::string deep =
        R"({"kind":"sync","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto cmd = parse_native_cmd_text(deep);
    ASSERT_FALSE(cmd.ok());
    // The exact text shows that the depth limit stopped the parse, not the missing seq, gen and
    // params.
    EXPECT_EQ(cmd.error(), "nesting too deep");
}

// The region start is null and the region end is left out altogether; both must read as no value.
// Whole numbers such as 1 and 2 are accepted where a floating point value is wanted.
TEST(NativeParams, IntegersAreFloatsAndRegionsMayBeNull) {
    auto p = parse_native_params_text(
        R"({"rate":1,"pitch_semitones":0,"preserve_pitch":false,"volume":2,"region_start_s":null,)"
        R"("loop_region":false,"loop_file":true})");
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->rate, 1.0);
    EXPECT_EQ(p->volume, 2.0);
    EXPECT_EQ(p->region_start_s, std::nullopt);
    EXPECT_EQ(p->region_end_s, std::nullopt);
    EXPECT_TRUE(p->loop_file);
}

// Two kinds of repair are told apart here. A value that makes no sense is replaced by the neutral
// one: rate 1, pitch 0, volume 1. A usable value outside its range moves to the nearest end, so
// rate 17 becomes 10, pitch -30 becomes -12 and volume 3 becomes 2.
TEST(SanitizeParams, RateVolumePitchAndRegion) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The smallest double above zero. Being positive it counts as a real rate and is raised to
    // 0.1, whereas 0 and negative rates fall back to 1.
    const double subnormal = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char* name;
        double rate, pitch, volume;
        std::optional<double> start, end;
        double want_rate, want_pitch, want_volume;
        bool valid;
    };
    // A region is valid when both bounds are present and the start lies before the end: 1.0 to 2.5
    // passes, while 2.0 to 2.0, a reversed pair, a lone bound or a NaN bound does not. An empty {}
    // in the bound columns means no bound.
    const Case cases[] = {
        {"neutral", 1, 0, 1, std::nullopt, std::nullopt, 1, 0, 1, false},
        {"rate 0", 0, 0, 1, {}, {}, 1, 0, 1, false},
        {"rate negative", -2, 0, 1, {}, {}, 1, 0, 1, false},
        {"rate quarter", 0.25, 0, 1, {}, {}, 0.25, 0, 1, false},
        {"rate inf", inf, 0, 1, {}, {}, 1, 0, 1, false},
        {"rate nan", nan, 0, 1, {}, {}, 1, 0, 1, false},
        // The page's range is 0.1x to 10x and 12 semitones either way; beyond it, the nearest end.
        {"rate subnormal to the lowest", subnormal, 0, 1, {}, {}, 0.1, 0, 1, false},
        {"rate below the lowest", 0.05, 0, 1, {}, {}, 0.1, 0, 1, false},
        {"rate lowest", 0.1, 0, 1, {}, {}, 0.1, 0, 1, false},
        {"rate highest", 10, 0, 1, {}, {}, 10, 0, 1, false},
        {"rate above the highest", 17, 0, 1, {}, {}, 10, 0, 1, false},
        {"pitch inf", 1, -inf, 1, {}, {}, 1, 0, 1, false},
        {"pitch kept", 1, 7.5, 1, {}, {}, 1, 7.5, 1, false},
        {"pitch ends kept", 1, -12, 1, {}, {}, 1, -12, 1, false},
        {"pitch above", 1, 13, 1, {}, {}, 1, 12, 1, false},
        {"pitch below", 1, -30, 1, {}, {}, 1, -12, 1, false},
        {"volume below", 1, 0, -0.5, {}, {}, 1, 0, 0, false},
        {"volume above", 1, 0, 3, {}, {}, 1, 0, 2, false},
        {"volume kept", 1, 0, 1.5, {}, {}, 1, 0, 1.5, false},
        {"volume nan", 1, 0, nan, {}, {}, 1, 0, 1, false},
        {"region valid", 1, 0, 1, 1.0, 2.5, 1, 0, 1, true},
        {"region empty", 1, 0, 1, 2.0, 2.0, 1, 0, 1, false},
        {"region reversed", 1, 0, 1, 3.0, 2.0, 1, 0, 1, false},
        {"one bound", 1, 0, 1, 1.0, std::nullopt, 1, 0, 1, false},
        {"nan bound", 1, 0, 1, nan, 2.0, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NativeParams p;
        p.rate = c.rate;
        p.pitch_semitones = c.pitch;
        p.volume = c.volume;
        p.region_start_s = c.start;
        p.region_end_s = c.end;
        const auto t = sanitize_params(p);
        // Exact equality is meant: a value in range must come through untouched, and one out of
        // range must land on the limit itself.
        EXPECT_EQ(t.rate, c.want_rate);
        EXPECT_EQ(t.pitch_semitones, c.want_pitch);
        EXPECT_EQ(t.volume, c.want_volume);
        EXPECT_EQ(t.region_valid, c.valid);
    }
    // With just the end set, the start reads as 0.0, the same as a region that really begins at
    // zero. Code using the result therefore has to look at region_valid and not infer a region
    // from the two numbers.
    NativeParams one;
    one.region_end_s = 4.0;
    const auto t = sanitize_params(one);
    EXPECT_EQ(t.region_start_s, 0.0);  // absent bounds travel as 0.0
    EXPECT_EQ(t.region_end_s, 4.0);
}

// Comparing the text instead of a parsed value pins the key order as well. A default
// nlohmann::json object would sort its keys and put device_rate first.
TEST(NativeLoadResult, KeyOrderAndNullDuration) {
    NativeLoadResult r{12, 2.5, 44100, 6, 48000, true, "declared:5.1"};
    EXPECT_EQ(r.to_json_text(),
              R"({"gen":12,"duration_s":2.5,"source_rate":44100,"source_channels":6,"device_rate":48000,)"
              R"("streamed":true,"source_layout":"declared:5.1"})");
    // JSON has no NaN, so a duration that is not a number must be written as null for the text to
    // stay parseable.
    r.duration_s = std::numeric_limits<double>::quiet_NaN();
    r.streamed = false;
    EXPECT_EQ(r.to_json_text(),
              R"({"gen":12,"duration_s":null,"source_rate":44100,"source_channels":6,"device_rate":48000,)"
              R"("streamed":false,"source_layout":"declared:5.1"})");
}

// Covers both outward forms of an error: a JSON object with code and message, and plain text made
// of the code, a colon and the message.
TEST(NativeLoadError, SerialisedForms) {
    // Both ids are above 2^32 (8589934593 is 2^33 + 1), so a cut to 32 bits would show up in the
    // message as 1 and 5. The raw strings below use the delimiter j because the message ends in a
    // parenthesis followed by a quote, which would close a plain raw string early.
    const auto e = superseded_error("native_audio_load", 8589934593ull, 8589934597ull, false);
    EXPECT_EQ(
        e.to_json().dump(),
        R"j({"code":"superseded","message":"native_audio_load: request 8589934593 was cancelled or superseded )j"
        R"j((newest 8589934597, cancelled false)"})j");
    const auto u = audio_client_unattached_error("native_audio_cmd", 42);
    EXPECT_EQ(
        u.to_text(),
        "audio_client_unattached: native_audio_cmd: this page never took an audio id block, so its ordering "
        "cannot be trusted (id 42). Velmo's interface and its audio engine are out of step for this window.");
    // The caller's detail goes last, in parentheses, after the bracketed action marker.
    EXPECT_EQ(audio_engine_gone_error("native_audio_load", "engine gone at commit").message,
              "native_audio_load: Velmo's audio engine has stopped and cannot be restarted from here. "
              "Restart Velmo "
              "to play audio again. [action=restart_velmo] (engine gone at commit)");
    // File ids are signed, and a negative one must be printed with its sign.
    EXPECT_EQ(file_missing_error("native_audio_load", -5).message,
              "native_audio_load: file_missing for file -5");
}

// A source with 64 channels passes and yields no error, while 65535, the largest 16-bit count, is
// refused. The refusal uses the general load_failed code, with the channel count given in the
// message.
TEST(NativeLoadError, ChannelLimitIsALoadFailure) {
    EXPECT_EQ(source_channel_limit_error("native_audio_load", 64), std::nullopt);
    const auto e = source_channel_limit_error("native_audio_load", 65535);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, NativeLoadErrorCode::LoadFailed);
    EXPECT_EQ(e->to_json()["code"], "load_failed");
    EXPECT_THAT(e->message, HasSubstr("65535 channels"));
}

// A plain "stream not open" error says little, so when the reason the output failed to open is
// known, that reason takes its place. Each failure class has its own error code.
TEST(MapOpenFailure, ReplacesOnlyStreamNotOpen) {
    const NativeLoadError not_open{NativeLoadErrorCode::StreamNotOpen,
                                   "native_audio_load: no live output stream"};
    struct Case {
        OpenFailureClass cls;
        NativeLoadErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {OpenFailureClass::DeviceBusy, NativeLoadErrorCode::OutputDeviceBusy,
         "the output device is in use by another application (T)"},
        {OpenFailureClass::DeviceGone, NativeLoadErrorCode::OutputDeviceGone,
         "no audio output device is available (T)"},
        {OpenFailureClass::FormatRefused, NativeLoadErrorCode::OutputFormatRefused,
         "the audio output device refused this output format (T)"},
        {OpenFailureClass::Other, NativeLoadErrorCode::OutputOpenFailed,
         "the audio output could not be opened (T)"},
    };
    for (const auto& c : cases) {
        // The replacement drops the first message completely, including its native_audio_load
        // prefix, and adds the recorded detail, here T, in parentheses.
        const auto e = map_open_failure(not_open, OpenFailure{"T", c.cls});
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    // Without a recorded open failure there is nothing better to say, so the error comes back as
    // it was.
    EXPECT_EQ(map_open_failure(not_open, std::nullopt), not_open);
    // An error with another code already has its own cause and must not be overwritten, even
    // though an open failure is on record.
    const NativeLoadError failed{NativeLoadErrorCode::LoadFailed, "x"};
    EXPECT_EQ(map_open_failure(failed, OpenFailure{"T", OpenFailureClass::DeviceBusy}), failed);
}

// The error is replaced when the check is asked for, its code is StreamNotOpen, a hang was
// recorded, and the current word still shows that same call in a valid stage.
TEST(EngineUnresponsive, OnlyWhileTheRecordedCallHangs) {
    const NativeLoadError not_open{NativeLoadErrorCode::StreamNotOpen,
                                   "native_audio_load: no commit verdict"};
    const EngineUnresponsiveState rec{7, DeviceCallStage::Building, 3200};
    // The word packs the call number above the low eight bits and the stage into them: call 7 in
    // stage 3 is 7 * 256 + 3 = 1795. The call number has to match the one in rec.
    const std::uint64_t hanging = (7ull << 8) | 3;
    const auto e = engine_unresponsive_error("native_audio_load", true, not_open, rec, hanging);
    EXPECT_EQ(e.code, NativeLoadErrorCode::AudioEngineUnresponsive);
    EXPECT_EQ(
        e.message,
        "native_audio_load: Velmo's audio engine is not responding - a device call has not returned (3200 ms "
        "observed in stage building, call 7). Playback resumes by itself if it recovers; if it does not, "
        "restart Velmo. [action=restart_velmo]");
    struct Case {
        const char* name;
        bool check;
        NativeLoadError error;
        std::optional<EngineUnresponsiveState> rec;
        std::uint64_t word;
    };
    // Each row changes one input of the hanging case above, and that alone must leave the error as
    // it was. A word of 0 has no call in it; 8 * 256 + 3 belongs to a later call, so the recorded
    // one is no longer the one running; stages 0 and 6 fall outside the valid range.
    const Case unchanged[] = {
        {"call returned", true, not_open, rec, 0},
        {"another call", true, not_open, rec, (8ull << 8) | 3},
        {"stage out of range", true, not_open, rec, (7ull << 8) | 6},
        {"stage zero", true, not_open, rec, 7ull << 8},
        {"no record", true, not_open, std::nullopt, hanging},
        {"check not asked", false, not_open, rec, hanging},
        {"other code", true, NativeLoadError{NativeLoadErrorCode::LoadFailed, "x"}, rec, hanging},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.name);
        // The expected value is the row's own input error, so this shows that it is passed through
        // and not rebuilt with other wording.
        EXPECT_EQ(engine_unresponsive_error("native_audio_load", c.check, c.error, c.rec, c.word), c.error);
    }
}

}  // namespace
}  // namespace velmo::native_audio
