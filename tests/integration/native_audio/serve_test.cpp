// The native audio commands through `velmo --serve`, with the stand-in sidecar serving fixture files
// and the scripted output device pumped in real time (VELMO_AUDIO_OUTPUT=fake).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/serve.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using velmo::testsupport::TempDir;

void write_tone(const fs::path& p, int rate, int channels, double seconds, int format) {
    fs::create_directories(p.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const std::size_t frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> buf(48000 * channels);
    std::size_t done = 0;
    while (done < frames) {
        std::size_t n = std::min<std::size_t>(48000, frames - done);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                buf[i * channels + c] =
                    0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(done + i) / rate));
        sf_writef_float(f, buf.data(), static_cast<sf_count_t>(n));
        done += n;
    }
    sf_close(f);
}

// A running `velmo --serve` on the scripted output device, with its event stream collected.
class Served : public velmo::testsupport::ServedVelmo {
  public:
    explicit Served(Env env = {}) : ServedVelmo(on_fake_output(std::move(env))) {
        events_thread = std::thread([this] { read_events(); });
        // Events sent before the stream is subscribed would be missed.
        velmo::testsupport::wait_until([this] { return events_connected.load(); }, 5s);
        EXPECT_TRUE(events_connected);
    }
    ~Served() {
        stop_events = true;
        stop();
        if (events_thread.joinable()) events_thread.join();
    }

    std::vector<std::string> app_events(const std::string& name) {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> g(m);
        for (auto& raw : raw_events) {
            auto j = nlohmann::ordered_json::parse(raw, nullptr, false);
            if (j.is_object() && j.value("event", "") == name && j.contains("payload"))
                out.push_back(j["payload"].dump());
        }
        return out;
    }
    std::vector<std::string> wait_app_events(const std::string& name, std::size_t n,
                                             std::chrono::milliseconds limit = 10s) {
        velmo::testsupport::wait_until([&] { return app_events(name).size() >= n; }, limit);
        return app_events(name);
    }
    std::vector<Json> engine_events() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& e : engine_events())
                if (pred(e)) return e;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

  private:
    static Env on_fake_output(Env env) {
        env.insert(env.begin(), {"VELMO_AUDIO_OUTPUT", "fake"});
        return env;
    }
    void read_events() {
        httplib::Client c("127.0.0.1", port);
        // Longer than the server's heartbeat: a reconnect would miss what is sent meanwhile.
        c.set_read_timeout(30, 0);
        std::string buf;
        while (!stop_events) {
            c.Get("/events", {{"Authorization", "Bearer " + token}}, [&](const char* d, size_t n) {
                events_connected = true;
                buf.append(d, n);
                std::size_t at;
                while ((at = buf.find("\n\n")) != std::string::npos) {
                    std::string frame = buf.substr(0, at);
                    buf.erase(0, at + 2);
                    std::string name, data;
                    std::istringstream in(frame);
                    std::string l;
                    while (std::getline(in, l)) {
                        if (l.rfind("event:", 0) == 0) name = l.substr(l.find_first_not_of(' ', 6));
                        if (l.rfind("data:", 0) == 0) data += l.substr(l.find_first_not_of(' ', 5));
                    }
                    if (data.empty()) continue;
                    {
                        std::lock_guard<std::mutex> g(m);
                        raw_events.push_back(data);
                    }
                    auto j = Json::parse(data, nullptr, false);
                    if (j.is_discarded()) continue;
                    if (j.contains("event") && j.contains("payload")) {
                        name = j["event"];
                        j = j["payload"];
                    }
                    if (name == "native-audio-event") {
                        std::lock_guard<std::mutex> g(m);
                        events.push_back(j);
                    }
                }
                return !stop_events.load();
            });
        }
    }
    std::atomic<bool> stop_events{false};
    std::atomic<bool> events_connected{false};
    std::thread events_thread;
    std::mutex m;
    std::vector<Json> events;
    std::vector<std::string> raw_events;
};

std::string fmt_3(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

Json params() {
    return Json{{"rate", 1.0},          {"pitch_semitones", 0.0},    {"preserve_pitch", true},
                {"volume", 1.0},        {"region_start_s", nullptr}, {"region_end_s", nullptr},
                {"loop_region", false}, {"loop_file", false}};
}

Json cmd(const std::string& kind, std::uint64_t seq, std::uint64_t gen,
         std::optional<double> pos = std::nullopt) {
    Json c{{"kind", kind}, {"seq", seq}, {"gen", gen}, {"params", params()}};
    if (pos) c["pos_s"] = *pos;
    return Json{{"cmd", c}};
}

auto reason_is(const std::string& kind, const std::string& reason, std::uint64_t gen) {
    return [=](const Json& e) { return e["kind"] == kind && e["reason"] == reason && e["gen"] == gen; };
}

TEST(NativeAudioServe, LoadsPlaysAndAnswersThroughTheCommands) {
    TempDir lib;
    write_tone(lib.path() / "tone_stream.wav", 48000, 2, 3.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_tone(lib.path() / "tone_lossless.flac", 44100, 1, 2.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    Served s;
    ASSERT_GT(s.port, 0);
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();

    // A request id of a block that was never issued.
    auto refused = s.call("native_audio_load",
                          {{"fileId", s.file_id("tone_stream.wav")}, {"requestId", base + (5ull << 32)}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    EXPECT_NE(refused->body.find("audio_client_unattached"), std::string::npos) << refused->body;

    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("tone_stream.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    EXPECT_EQ(loaded["streamed"], true);
    EXPECT_EQ(loaded["gen"], base + 1);
    EXPECT_EQ(loaded["source_rate"], 48000);
    EXPECT_EQ(loaded["device_rate"], 48000);
    EXPECT_NEAR(loaded["duration_s"].get<double>(), 3.0, 1e-9);
    const std::uint64_t gen = loaded["gen"];

    std::this_thread::sleep_for(50ms);  // the new stream's first callbacks set its clock base
    auto c0 = s.ok("native_audio_clock_now").get<std::uint64_t>();
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
    ASSERT_TRUE(s.wait_event(reason_is("anchor", "play", gen)));
    auto playing = s.wait_event(reason_is("play_state", "play", gen));
    ASSERT_TRUE(playing);
    EXPECT_EQ((*playing)["playing"], true);
    // Anchors are on the clock native_audio_clock_now answers. A play that reaches the queue after a
    // callback was entered but before it read the queue is placed at that callback's entry, which can
    // come just before c0 (0.2 ms was seen under load): allow 5 ms, far less than any other clock.
    auto c1 = s.ok("native_audio_clock_now").get<std::uint64_t>();
    EXPECT_GE((*playing)["mono_us"].get<std::uint64_t>() + 5'000, c0) << Json(s.engine_events()).dump();
    EXPECT_LE((*playing)["mono_us"].get<std::uint64_t>(), c1 + 100'000);

    std::this_thread::sleep_for(300ms);
    s.ok("native_audio_cmd", cmd("play_pause", base + 3, gen));
    auto paused = s.wait_event(reason_is("play_state", "pause", gen));
    ASSERT_TRUE(paused);
    EXPECT_GT((*paused)["pos_s"].get<double>(), 0.1);
    s.ok("native_audio_cmd", cmd("seek", base + 4, gen, 1.5));
    auto seeked = s.wait_event(reason_is("play_state", "seek", gen));
    ASSERT_TRUE(seeked);
    EXPECT_EQ((*seeked)["pos_s"], 1.5);
    // The page's text is read as sent: a key given twice inside "cmd" is refused.
    {
        httplib::Client http("127.0.0.1", s.port);
        std::string body = "{\"cmd\":{\"kind\":\"stop\",\"seq\":" + std::to_string(base + 5) +
                           ",\"seq\":" + std::to_string(base + 6) + ",\"gen\":" + std::to_string(gen) +
                           ",\"params\":" + params().dump() + "}}";
        auto dup = http.Post("/ipc/native_audio_cmd", {{"Authorization", "Bearer " + s.token}}, body,
                             "application/json");
        ASSERT_TRUE(dup);
        EXPECT_EQ(dup->status, 422);
        EXPECT_NE(dup->body.find("duplicate field `seq`"), std::string::npos) << dup->body;
    }
    s.ok("native_audio_cmd", cmd("stop", base + 5, gen));
    ASSERT_TRUE(s.wait_event(reason_is("play_state", "stop", gen)));

    // The analysis of the current source, and the zero buffer for another generation.
    auto an = s.call("native_audio_analysis", {{"gen", gen}, {"sinceRevision", 0}});
    ASSERT_TRUE(an);
    ASSERT_GE(an->body.size(), 54u);
    EXPECT_EQ(an->body.substr(0, 4), "ZUNA");
    auto other = s.call("native_audio_analysis", {{"gen", gen + 77}, {"sinceRevision", 0}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body.size(), 54u);
    EXPECT_EQ(s.ok("native_audio_fault_state", {{"gen", gen}}), Json(nullptr));
    EXPECT_EQ(s.ok("native_audio_stall_state", {{"gen", gen}}), Json(nullptr));
    EXPECT_EQ(s.ok("native_audio_table_refusal_state"), Json(nullptr));
    EXPECT_EQ(s.ok("native_audio_engine_gone"), Json(false));
    EXPECT_EQ(s.ok("native_audio_force_reopen"), Json(false));

    // A FLAC file is served as WAV, so it streams too.
    auto flac =
        s.ok("native_audio_load", {{"fileId", s.file_id("tone_lossless.flac")}, {"requestId", base + 6}});
    ASSERT_TRUE(flac.is_object()) << flac.dump();
    EXPECT_EQ(flac["streamed"], true);
    EXPECT_EQ(flac["source_rate"], 44100);
    EXPECT_EQ(flac["source_channels"], 1);
    // An older request that arrives late is superseded.
    auto late =
        s.call("native_audio_load", {{"fileId", s.file_id("tone_stream.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(late);
    EXPECT_NE(late->body.find("superseded"), std::string::npos) << late->body;
    // Members reach the page in the order the engine made them: the load answer as the command
    // sends it, an event with "kind" first.
    {
        auto raw =
            s.call("native_audio_load", {{"fileId", s.file_id("tone_stream.wav")}, {"requestId", base + 7}});
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->body.rfind("{\"gen\":", 0), 0u) << raw->body;
        EXPECT_LT(raw->body.find("\"source_rate\""), raw->body.find("\"device_rate\"")) << raw->body;
        auto anchors = s.app_events("native-audio-event");
        ASSERT_FALSE(anchors.empty());
        for (const auto& e : anchors) EXPECT_EQ(e.rfind("{\"kind\":", 0), 0u) << e;
    }
    // Without the fill trace switch, neither the fill worker nor the engine traces.
    const std::string err = s.read_stderr();
    EXPECT_EQ(err.find("[fill-trace]"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cmd::Stop ARRIVED"), std::string::npos) << err;
}

// The trace lines of a satisfied fill round, parsed.
struct FillTrace {
    std::vector<std::string> hb, hold, sat;  // the fields of each line, [0] the whole line
};
std::vector<std::string> fields(const std::string& line, const std::regex& re) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, re)) << line;
    return std::vector<std::string>(m.begin(), m.end());
}
std::vector<FillTrace> fill_traces(const std::string& text) {
    static const std::regex hb_re(
        R"(^\[native-audio\]\[fill-trace\] ENGINE-HB beat=(\d+) has_source=(true|false) playing=(true|false) )"
        R"(source_gen=(\d+) last_stop=(.+) at_beat=(\d+) \(now (\d+)\)$)");
    // Until the engine's first residency check, the position and horizon read nan.
    static const std::regex hold_re(
        R"(^\[native-audio\]\[fill-trace\] HOLD held=(true|false) wall=(\S+) pos_in=(nan|-?\d+\.\d{4}) )"
        R"(horizon=(nan|\d+\.\d{4}) hole=(\S+) voice=(direct|stretch)$)");
    static const std::regex sat_re(
        R"(^\[native-audio\]\[fill-trace\] SATISFIED gen=(\d+) epoch=(\d+) pos_frames=(\d+) pos_s=(\d+\.\d{3}) )"
        R"(rate=(\d+\.\d{3}) want=(\d+) first=\[([0-9, ]*)\] keep=(\d+) installed=(\d+) n_segs=(\d+) )"
        R"(seg_out=(\d+) total_out=(\d+) \| ENGINE avail_run=(\d+) \((\d+\.\d{3})s\) resident=(\d+) )"
        R"(total_frames=(\d+)$)");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("[native-audio][fill-trace]", 0) == 0) lines.push_back(l);
    std::vector<FillTrace> out;
    for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
        FillTrace t{fields(lines[i], hb_re), fields(lines[i + 1], hold_re), fields(lines[i + 2], sat_re)};
        if (t.hb.empty() || t.hold.empty() || t.sat.empty()) break;
        out.push_back(std::move(t));
    }
    return out;
}

TEST(NativeAudioServe, TheFillTraceReportsTheEngineAndThePlanOnceASecond) {
    TempDir lib;
    write_tone(lib.path() / "trace_take.wav", 48000, 2, 10.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_NATIVE_AUDIO_FILL_TRACE", "1"}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("trace_take.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    ASSERT_EQ(loaded["streamed"], true);
    const std::uint64_t gen = loaded["gen"];
    const auto loaded_at = std::chrono::steady_clock::now();
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
    ASSERT_TRUE(s.wait_event(reason_is("play_state", "play", gen)));

    // A round traced while playing, with every segment of the 10 s file resident.
    auto playing_trace = [&](const FillTrace& t) {
        return t.hb[3] == "true" && t.sat[15] == "14" && std::stoull(t.sat[3]) > 0;
    };
    std::optional<FillTrace> seen;
    velmo::testsupport::wait_until(
        [&] {
            for (auto& t : fill_traces(s.read_stderr()))
                if (playing_trace(t)) seen = t;
            return seen.has_value();
        },
        10s);
    ASSERT_TRUE(seen) << s.read_stderr();
    const auto& t = *seen;
    EXPECT_EQ(t.hb[2], "true");
    EXPECT_EQ(std::stoull(t.hb[4]), gen);
    EXPECT_EQ(t.hb[5], "hard_stop_silent (SILENT - no PlayState)");  // the commit's silent stop
    EXPECT_LE(std::stoull(t.hb[6]), std::stoull(t.hb[1]));
    EXPECT_EQ(t.hb[7], t.hb[1]);
    EXPECT_EQ(t.hold[1], "false");
    EXPECT_EQ(t.hold[2], "nan");
    EXPECT_EQ(t.hold[4], "0.0133");  // two blocks and 8 ms at 48 kHz
    EXPECT_EQ(t.hold[5], "nan");
    EXPECT_EQ(t.hold[6], "direct");
    EXPECT_EQ(std::stoull(t.sat[1]), gen);
    const std::uint64_t pos = std::stoull(t.sat[3]);
    EXPECT_EQ(t.sat[4], fmt_3(pos / 48000.0));
    EXPECT_EQ(t.sat[5], "1.000");
    EXPECT_EQ(t.sat[6], "14");
    EXPECT_EQ(t.sat[7], "0, 1, 2, 3, 4, 5");
    EXPECT_EQ(t.sat[8], "14");
    EXPECT_EQ(t.sat[9], "14");
    EXPECT_EQ(t.sat[10], "14");
    EXPECT_EQ(t.sat[11], "36000");
    EXPECT_EQ(t.sat[12], "480000");
    EXPECT_EQ(t.sat[16], "480000");
    // The run ahead of the playhead reaches the end of the file and not beyond (the engine read the
    // playhead a moment after the plan did).
    const std::uint64_t avail = std::stoull(t.sat[13]);
    EXPECT_LE(avail + pos, 480000u);
    EXPECT_NEAR(static_cast<double>(avail + pos), 480000.0, 48000.0 * 0.5);
    EXPECT_EQ(t.sat[14], fmt_3(avail / 48000.0));

    s.ok("native_audio_cmd", cmd("stop", base + 3, gen));
    ASSERT_TRUE(s.wait_event(reason_is("play_state", "stop", gen)));
    // After the stop, a later heartbeat names it.
    std::optional<FillTrace> after;
    velmo::testsupport::wait_until(
        [&] {
            for (auto& x : fill_traces(s.read_stderr()))
                if (x.hb[3] == "false" && x.hb[5] == "fade_out_and_stop") after = x;
            return after.has_value();
        },
        5s);
    const std::string err = s.read_stderr();
    // The stop's own line: what arrived and what the engine made of it, whatever the spacing.
    static const std::regex stop_re(
        R"(^\[native-audio\] Cmd::Stop ARRIVED seq=(\d+) gen=(\d+)\s+\(source_gen=(\d+) playing=(true|false) )"
        R"(scoped=(true|false) newer=(true|false)\)$)");
    std::vector<std::vector<std::string>> stops;
    std::istringstream lines(err);
    for (std::string l; std::getline(lines, l);)
        if (l.find("Cmd::Stop ARRIVED") != std::string::npos) stops.push_back(fields(l, stop_re));
    ASSERT_EQ(stops.size(), 1u) << err;
    const auto& stop = stops.front();
    ASSERT_EQ(stop.size(), 7u) << err;
    EXPECT_EQ(std::stoull(stop[1]), base + 3);
    EXPECT_EQ(std::stoull(stop[2]), gen);
    EXPECT_EQ(std::stoull(stop[3]), gen);
    EXPECT_EQ(stop[4], "true");
    EXPECT_EQ(stop[5], "true");
    EXPECT_EQ(stop[6], "true");
    ASSERT_TRUE(after) << err;
    EXPECT_GT(std::stoull(after->hb[1]), std::stoull(t.hb[1]));
    EXPECT_GE(std::stoull(after->hb[6]), std::stoull(t.hb[1]));
    EXPECT_EQ(after->sat[3], "0");  // stopped at the start, where the whole file lies ahead
    EXPECT_EQ(after->sat[13], "480000");
    // At most one traced round a second (the first at once).
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded_at).count();
    EXPECT_LE(static_cast<double>(fill_traces(err).size()), elapsed + 2.0);
}

TEST(NativeAudioServe, AFileServedAsStoredLoadsWholeAndPlays) {
    TempDir lib;
    write_tone(lib.path() / "tone_lossless.flac", 44100, 2, 2.0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_STANDIN_SERVE_AS_STORED", "1"}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto flac =
        s.ok("native_audio_load", {{"fileId", s.file_id("tone_lossless.flac")}, {"requestId", base + 1}});
    ASSERT_TRUE(flac.is_object()) << flac.dump();
    EXPECT_EQ(flac["streamed"], false);
    EXPECT_EQ(flac["source_rate"], 44100);
    EXPECT_EQ(flac["device_rate"], 48000);
    const std::uint64_t gen = flac["gen"];
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 1.9));
    // 0.1 s from the end: it ends by itself.
    auto end = s.wait_event(reason_is("play_state", "end", gen));
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["finish"], true);
}

// A sidecar that refuses to declare a file's channel layout: the load reports the source layout
// as refused, and the six channels play to their end all the same.
TEST(NativeAudioServe, ALayoutTheSidecarRefusesLoadsAsRefusedAndPlays) {
    TempDir lib;
    write_tone(lib.path() / "tone_six.wav", 48000, 6, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_STANDIN_REFUSE_LAYOUT", "1"}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded = s.ok("native_audio_load", {{"fileId", s.file_id("tone_six.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    EXPECT_EQ(loaded["source_layout"], "refused") << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.8));
    auto end = s.wait_event(reason_is("play_state", "end", gen));
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["finish"], true);
}

TEST(NativeAudioServe, ALongFileStreamsWithinItsWindowAndAChangedFileStopsTheFill) {
    TempDir lib;
    write_tone(lib.path() / "long_take.wav", 48000, 2, 600.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    {
        // Playing for seconds, the fill keeps a window ahead of the playhead: the whole 600 s as
        // floats would be 230 MB, and loopback reads all of it in that time when nothing bounds it.
        // AddressSanitizer's quarantine and shadow memory make the resident size say nothing there.
        Served s;
        s.setup_library(lib.path());
        const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
        const std::size_t rss_before = s.rss_kib();
        auto loaded =
            s.ok("native_audio_load", {{"fileId", s.file_id("long_take.wav")}, {"requestId", base + 1}});
        ASSERT_TRUE(loaded.is_object()) << loaded.dump();
        EXPECT_EQ(loaded["streamed"], true);
        EXPECT_NEAR(loaded["duration_s"].get<double>(), 600.0, 1e-9);
        const std::uint64_t gen = loaded["gen"];
        s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
        ASSERT_TRUE(s.wait_event(reason_is("play_state", "play", gen)));
        std::size_t peak = 0;
        for (int i = 0; i < 50; ++i) {
            peak = std::max(peak, s.rss_kib());
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(s.ok("native_audio_fault_state", {{"gen", gen}}), Json(nullptr));
#ifndef __SANITIZE_ADDRESS__
        EXPECT_LT(peak, rss_before + 100 * 1024);
#else
        (void)rss_before;
        (void)peak;
#endif
    }
    // The entity tag changes after 40 reads of the file: the changed file stops the fill with a fault.
    Served s(Served::Env{{"VELMO_STANDIN_ETAG_CHANGE_AFTER", "40"}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("long_take.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
    ASSERT_TRUE(s.wait_event(reason_is("play_state", "play", gen)));
    auto fault = s.wait_event([&](const Json& e) { return e["kind"] == "fault" && e["gen"] == gen; }, 30s);
    ASSERT_TRUE(fault);
    EXPECT_EQ((*fault)["code"], "fill_failed");
    EXPECT_EQ((*fault)["detail"].get<std::string>().rfind("SourceChanged(\"source changed: ", 0), 0u)
        << (*fault)["detail"];
    auto state = s.ok("native_audio_fault_state", {{"gen", gen}});
    EXPECT_EQ(state["code"], "fill_failed");
}

}  // namespace

// The fill's reads fail for a while after the load (the switch every range read honours): the page
// hears that the source stalls and why, can ask for it, and hears its end once the reads succeed.
TEST(NativeAudioServe, FailingFillReadsStallTheSourceUntilTheyRecover) {
    TempDir lib;
    write_tone(lib.path() / "stall_take.wav", 48000, 2, 10.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_NATIVE_FILL_FAULT_MS", "1500"}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("stall_take.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    ASSERT_EQ(loaded["streamed"], true);
    const std::uint64_t gen = loaded["gen"];
    const std::string injected = "range fetch failed: VELMO_NATIVE_FILL_FAULT_MS injected transient";
    auto stalled = s.wait_event(
        [&](const Json& e) { return e["kind"] == "stall" && e["gen"] == gen && e["stalled"] == true; }, 5s);
    ASSERT_TRUE(stalled);
    EXPECT_EQ((*stalled)["streak"], 1);
    EXPECT_EQ((*stalled)["error"], injected);
    auto state = s.ok("native_audio_stall_state", {{"gen", gen}});
    ASSERT_TRUE(state.is_object()) << state.dump();
    EXPECT_EQ(state["gen"], gen);
    EXPECT_EQ(state["segment"], 0);
    EXPECT_EQ(state["error"], injected);
    EXPECT_EQ(s.ok("native_audio_stall_state", {{"gen", gen + 1}}), Json(nullptr));
    auto ended = s.wait_event(
        [&](const Json& e) { return e["kind"] == "stall" && e["gen"] == gen && e["stalled"] == false; }, 10s);
    ASSERT_TRUE(ended);
    EXPECT_GE((*ended)["elapsed_ms"].get<int>(), 1000);
    EXPECT_EQ(s.ok("native_audio_stall_state", {{"gen", gen}}), Json(nullptr));
    EXPECT_EQ(s.ok("native_audio_fault_state", {{"gen", gen}}), Json(nullptr));
    // The source then plays.
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
    EXPECT_TRUE(s.wait_event(reason_is("play_state", "play", gen)));
}

namespace {

// Makes every stream build of the scripted device fail with `kind` until the file is removed.
void script_open_error(const fs::path& control, const std::string& kind) {
    std::ofstream(control / "open-error") << kind;
}

// The scripted device refuses its streams as busy: the owner tries again on schedule while a load in
// between is told the device is busy, and the attempt after the device is free plays.
TEST(NativeAudioServe, ABusyDeviceIsTriedAgainOnScheduleAndALoadMeanwhileHearsWhy) {
    TempDir lib, control;
    write_tone(lib.path() / "tone_busy.wav", 48000, 2, 2.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    script_open_error(control.path(), "busy");
    Served s(Served::Env{{"VELMO_AUDIO_FAKE_CONTROL", control.path().string()}});
    ASSERT_GT(s.port, 0);
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    const auto id = s.file_id("tone_busy.wav");

    auto busy = s.call("native_audio_load", {{"fileId", id}, {"requestId", base + 1}});
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->status, 200);
    EXPECT_NE(busy->body.find("output_device_busy"), std::string::npos) << busy->body;
    fs::remove(control.path() / "open-error");
    const std::string text = "build_output_stream failed: fake device: scripted busy failure";
    auto states = s.wait_app_events("native-audio-stream", 3, 30s);
    ASSERT_EQ(states.size(), 3u) << Json(states).dump() << "\n"
                                 << Json(s.records("native_audio.stream_open_failed")).dump();
    EXPECT_EQ(states[0],
              R"({"code":"device_busy","error":")" + text + R"(","retry_in_ms":1000,"state":"error"})");
    EXPECT_EQ(states[1],
              R"({"code":"device_busy","error":")" + text + R"(","retry_in_ms":2000,"state":"error"})");
    EXPECT_EQ(states[2], R"({"sample_rate":48000,"state":"open"})");
    auto recs = s.records("native_audio.stream_open_failed");
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["level"], "WARN");
    EXPECT_EQ(recs[0]["fields"]["cause"], "initial");
    EXPECT_EQ(recs[1]["level"], "INFO");
    EXPECT_EQ(recs[1]["fields"]["cause"], "demand");
    EXPECT_EQ(recs[1]["fields"]["retry_attempt"], 2);
    auto opened = s.records("native_audio.stream_opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["fields"]["cause"], "scheduled");

    auto loaded = s.ok("native_audio_load", {{"fileId", id}, {"requestId", base + 2}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    s.ok("native_audio_cmd", cmd("play", base + 3, base + 2, 0.0));
    EXPECT_TRUE(s.wait_event(reason_is("play_state", "play", base + 2)));
}

// An unclassified failure is tried once more only when a device change caused it.
TEST(NativeAudioServe, AnUnclassifiedFailureAfterADeviceChangeIsTriedOnceMore) {
    TempDir control;
    script_open_error(control.path(), "other");
    Served s(Served::Env{{"VELMO_AUDIO_FAKE_CONTROL", control.path().string()}});
    ASSERT_GT(s.port, 0);
    s.ok("native_audio_clock_now");  // starts the engine: its first open fails and is not tried again
    auto states = s.wait_app_events("native-audio-stream", 1);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(
        states[0],
        R"({"code":"other","error":"build_output_stream failed: fake device: scripted other failure","state":"error"})");
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(s.app_events("native-audio-stream").size(), 1u);
    s.ok("native_audio_device_changed");
    states = s.wait_app_events("native-audio-stream", 2);
    fs::remove(control.path() / "open-error");
    states = s.wait_app_events("native-audio-stream", 3, 30s);
    ASSERT_EQ(states.size(), 3u) << Json(states).dump() << "\n"
                                 << Json(s.records("native_audio.stream_open_failed")).dump();
    EXPECT_NE(states[1].find(R"("retry_in_ms":1500,"state":"error")"), std::string::npos) << states[1];
    EXPECT_EQ(states[2], R"({"sample_rate":48000,"state":"open"})");
}

}  // namespace

// The scripted device holds a build (VELMO_AUDIO_FAKE_CONTROL) while the engine's own timings run.
TEST(NativeAudioServe, AWedgedOutputBuildRefusesLoadsAsUnresponsiveUntilItReturns) {
    TempDir lib, control;
    write_tone(lib.path() / "tone_wedge.wav", 48000, 2, 2.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_AUDIO_FAKE_CONTROL", control.path().string()}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    const auto id = s.file_id("tone_wedge.wav");
    auto loaded = s.ok("native_audio_load", {{"fileId", id}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    EXPECT_EQ(s.ok("native_audio_engine_unresponsive_state"), Json(nullptr));

    // The next build hangs: a device change makes the owner reopen into it.
    std::ofstream(control.path() / "hold-building").put('1');
    s.ok("native_audio_device_changed");
    const auto t0 = std::chrono::steady_clock::now();
    auto state = s.poll(
        "native_audio_engine_unresponsive_state", [](const Json& j) { return j.is_object(); }, 12s);
    ASSERT_TRUE(state) << "never reported unresponsive";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_EQ((*state)["stage"], "building");
    EXPECT_GE((*state)["elapsed_ms"].get<std::uint64_t>(), 5000u);
    auto ev = s.wait_event(
        [](const Json& e) { return e["kind"] == "engine_unresponsive" && e["unresponsive"] == true; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["elapsed_ms"], 5000);
    EXPECT_EQ((*ev)["call"], (*state)["call"]);

    auto refused = s.call("native_audio_load", {{"fileId", id}, {"requestId", base + 2}, {"maxWaitMs", 300}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    EXPECT_NE(refused->body.find("audio_engine_unresponsive"), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find("observed in stage building"), std::string::npos) << refused->body;

    fs::remove(control.path() / "hold-building");
    ASSERT_TRUE(s.poll(
        "native_audio_engine_unresponsive_state", [](const Json& j) { return j.is_null(); }, 5s));
    auto back = s.wait_event(
        [](const Json& e) { return e["kind"] == "engine_unresponsive" && e["unresponsive"] == false; });
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["stage"], "building");
    auto again = s.ok("native_audio_load", {{"fileId", id}, {"requestId", base + 3}});
    EXPECT_TRUE(again.is_object()) << again.dump();

    // Only the held build's records count: on a slow build (sanitizers) the first open can also run
    // past the slow mark while the start-up work still holds the stretch set-up.
    const auto wedged_call = (*state)["call"];
    for (const char* event : {"native_audio.device_call_slow", "native_audio.engine_unresponsive",
                              "native_audio.engine_responsive_again"}) {
        std::size_t of_the_held_build = 0;
        for (const auto& r : s.records(event))
            if (r["fields"]["call"] == wedged_call) ++of_the_held_build;
        EXPECT_EQ(of_the_held_build, 1u) << event;
    }
    auto wedged = s.records("native_audio.engine_unresponsive");
    ASSERT_EQ(wedged.size(), 1u);
    EXPECT_EQ(wedged[0]["level"], "ERROR");
    EXPECT_EQ(wedged[0]["fields"]["stage"], "building");
    EXPECT_EQ(wedged[0]["fields"]["elapsed_ms"], 5000);
}

// The scripted device stops asking for samples while a tone plays: a stalled divergence, ended by
// the page's forced reopen.
TEST(NativeAudioServe, StalledDeliveryIsReportedAndAForcedReopenEndsIt) {
    TempDir lib, control;
    write_tone(lib.path() / "tone_stall.wav", 48000, 2, 30.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    Served s(Served::Env{{"VELMO_AUDIO_FAKE_CONTROL", control.path().string()}});
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("tone_stall.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    s.ok("native_audio_cmd", cmd("play", base + 2, gen, 0.0));
    ASSERT_TRUE(s.wait_event(reason_is("play_state", "play", gen)));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(s.ok("native_audio_delivery_state"), Json(nullptr)) << "healthy play";

    std::ofstream(control.path() / "hold-clock").put('1');
    auto d = s.poll(
        "native_audio_delivery_state", [](const Json& j) { return j.is_object(); }, 5s);
    ASSERT_TRUE(d) << "no divergence";
    EXPECT_EQ((*d)["divergence"], "stalled");
    EXPECT_EQ((*d)["source_gen"], gen);
    EXPECT_EQ((*d)["elapsed_ms"], 0);
    auto ev = s.wait_event([](const Json& e) { return e["kind"] == "delivery" && e["diverged"] == true; });
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["divergence"], "stalled");

    EXPECT_EQ(s.ok("native_audio_force_reopen"), Json(true));
    fs::remove(control.path() / "hold-clock");
    ASSERT_TRUE(s.poll(
        "native_audio_delivery_state", [](const Json& j) { return j.is_null(); }, 5s));
    auto ended =
        s.wait_event([](const Json& e) { return e["kind"] == "delivery" && e["diverged"] == false; });
    ASSERT_TRUE(ended);
    EXPECT_GE((*ended)["elapsed_ms"].get<std::uint64_t>(), 500u);
    EXPECT_EQ(s.ok("native_audio_force_reopen"), Json(false)) << "nothing to reopen for";

    auto start = s.records("native_audio.soak_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["fields"]["mode"], "production");
    EXPECT_EQ(start[0]["fields"]["health_every"], 1800);
    auto diverged = s.records("native_audio.delivery_divergence");
    ASSERT_EQ(diverged.size(), 1u);
    EXPECT_EQ(diverged[0]["fields"]["kind"], "stalled");
    EXPECT_EQ(diverged[0]["fields"]["frames"], 0);
    EXPECT_EQ(s.records("native_audio.force_reopen").size(), 1u);
    auto recovered = s.records("native_audio.delivery_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["fields"]["reason"], "generation_change");
}
