// `velmo --serve` on the real sound server: a tone from the stand-in's library, loaded and played
// through the native audio commands, arrives at the null sink's monitor; pausing silences it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/process.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/serve.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

#include "server.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velmo::testing::PulseServer;
using namespace std::chrono_literals;
using velmo::testsupport::TempDir;
using velmo::testsupport::wait_until;

void write_tone(const fs::path& p, double freq, double seconds) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> buf(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        buf[2 * i] = buf[2 * i + 1] =
            0.5f * static_cast<float>(std::sin(2.0 * M_PI * freq * double(i) / 48000.0));
    sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

// A 16-bit WAVE_FORMAT_EXTENSIBLE file of `channels` channels with channel mask `mask` whose only
// sound is a 1 kHz tone at 0.5 on channel `voiced`.
void write_one_voice_wav(const fs::path& p, std::uint16_t channels, std::uint32_t mask, std::uint16_t voiced,
                         double seconds) {
    std::string b;
    auto put16 = [&](std::uint32_t v) { b.push_back(char(v & 0xFF)), b.push_back(char((v >> 8) & 0xFF)); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    const std::uint32_t data = frames * channels * 2;
    b += "RIFF";
    put32(4 + 8 + 40 + 8 + data);
    b += "WAVEfmt ";
    put32(40);
    put16(0xFFFE), put16(channels), put32(rate), put32(rate * channels * 2), put16(channels * 2), put16(16);
    put16(22), put16(16), put32(mask), put16(1);
    b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    b += "data";
    put32(data);
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            put16(c == voiced ? static_cast<std::uint16_t>(static_cast<std::int16_t>(
                                    std::lround(16383.0 * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate))))
                              : 0u);
    velmo::testsupport::write_file(p, b);
}

// A running `velmo --serve`, which inherits this process's PULSE_SERVER.
using Served = velmo::testsupport::ServedVelmo;

// A folder holding one 1 kHz tone, `name`, `seconds` long.
struct ToneFolder {
    ToneFolder(std::string name, double seconds) : name(std::move(name)) {
        write_tone(dir.path() / this->name, 1000.0, seconds);
    }
    TempDir dir;
    std::string name;
};

// A served app whose library is a ToneFolder (made first, so that it outlives the process). `open`,
// run under ASSERT_NO_FATAL_FAILURE, makes the folder the library and finds the tone in it.
class ServedTone : private ToneFolder, public Served {
  public:
    ServedTone(std::string name, double seconds, Env env = {})
        : ToneFolder(std::move(name), seconds), Served(std::move(env)) {}

    void open() {
        ASSERT_GT(port, 0);
        setup_library(dir.path());
        id = file_id(name);
        base = ok("native_audio_client_id_base").get<std::uint64_t>();
    }
    // A load of the tone as request `base + n`, answered with whatever status.
    httplib::Result try_load(std::uint64_t n) const {
        return call("native_audio_load", {{"fileId", id}, {"requestId", base + n}});
    }
    // The same, expected to answer 200: the loaded source (null when it did not).
    Json load(std::uint64_t n) const {
        return ok("native_audio_load", {{"fileId", id}, {"requestId", base + n}});
    }

    std::int64_t id = 0;     // the tone's library file id
    std::uint64_t base = 0;  // this client's request ids start above it
};

Json cmd(const std::string& kind, std::uint64_t seq, std::uint64_t gen,
         std::optional<double> pos = std::nullopt) {
    Json params{{"rate", 1.0},          {"pitch_semitones", 0.0},    {"preserve_pitch", true},
                {"volume", 1.0},        {"region_start_s", nullptr}, {"region_end_s", nullptr},
                {"loop_region", false}, {"loop_file", false}};
    Json c{{"kind", kind}, {"seq", seq}, {"gen", gen}, {"params", params}};
    if (pos) c["pos_s"] = *pos;
    return Json{{"cmd", c}};
}

std::vector<float> since(const std::vector<float>& all, std::size_t from) {
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
}

// Reads the monitor until its first samples come (five seconds at most).
void await_first_samples(PulseServer::Recorder& rec) {
    for (int i = 0; i < 50 && rec.read_for(100).empty(); ++i) {
    }
}

// Plays `gen` from its start as request `seq`: the tone reaches the monitor within `ms`.
void expect_tone_played(const Served& s, PulseServer::Recorder& rec, std::uint64_t seq, std::uint64_t gen,
                        int ms) {
    const std::size_t mark = rec.read_for(0).size();
    s.ok("native_audio_cmd", cmd("play", seq, gen, 0.0));
    rec.read_for(ms);
    const auto heard = since(rec.read_for(0), mark);
    auto tone = velmo::testing::loudest_window(heard);
    EXPECT_NEAR(tone.rms, 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
    // The whole recording, not its loudest stretch: no gap, no click.
    auto run = velmo::testing::tone_continuity(heard, 0.5 / std::sqrt(2.0));
    EXPECT_GT(run.heard_frames, static_cast<std::size_t>(ms) * 48 / 3);
    EXPECT_EQ(run.quiet_windows, 0u);
    EXPECT_LT(run.max_step, 0.1);
}

}  // namespace

TEST(PulseServe, ToneLoadedAndPlayedThroughTheCommandsReachesTheSinkAndPauseStopsIt) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);

    ServedTone s("tone_1k.wav", 8.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    EXPECT_EQ(loaded["device_rate"], 48000);
    const std::uint64_t gen = loaded["gen"];
    expect_tone_played(s, rec, s.base + 2, gen, 3000);

    s.ok("native_audio_cmd", cmd("play_pause", s.base + 3, gen));
    const std::size_t mark = rec.read_for(0).size();
    rec.read_for(3000);
    auto after = since(rec.read_for(0), mark);
    ASSERT_GT(after.size(), 96000u);
    std::vector<float> tail(after.end() - 96000, after.end());
    EXPECT_LT(velmo::testing::loudest_window(tail).rms, 1e-3) << "still sounding after pause";
}

TEST(PulseServe, WithoutAReachableServerALoadAnswersTheNoDeviceErrorAndTheAppCarriesOn) {
    velmo::testsupport::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/velmo/native");
    ServedTone s("tone_1k.wav", 1.0);
    no_server.restore();
    ASSERT_NO_FATAL_FAILURE(s.open());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.try_load(1);
    ASSERT_TRUE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_NE(r->status, 200);
    // The layer's own words reach the answer.
    EXPECT_NE(r->body.find("cannot reach the sound server"), std::string::npos) << r->body;
    EXPECT_EQ(s.ok("native_audio_output_holders"), Json::array());
    EXPECT_TRUE(s.ok("native_audio_clock_now").is_number());
}

// The only sink goes away under a loaded source: the owner cannot reopen, the source carries the
// fault and a load hears that no device is there; once the sink is back, a device change reopens and
// the next load plays through it.
TEST(PulseServe, UnloadingTheSinkFaultsTheSourceAndADeviceChangeReopensOnceItIsBack) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    ServedTone s("tone_1k.wav", 8.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();

    ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
    Json fault;
    wait_until(
        [&] {
            fault = s.ok("native_audio_fault_state", {{"gen", s.base + 1}});
            return fault.is_object();
        },
        5000ms);
    ASSERT_TRUE(fault.is_object()) << "no fault after the sink went away";
    EXPECT_EQ(fault["code"], "stream_open_failed");
    EXPECT_EQ(fault["detail"], "no default output device");
    auto gone = s.try_load(2);
    ASSERT_TRUE(gone);
    EXPECT_NE(gone->status, 200);
    EXPECT_NE(gone->body.find("output_device_gone"), std::string::npos) << gone->body;

    ASSERT_EQ(
        server.pactl({"load-module", "module-null-sink", "sink_name=velmo_null", "rate=48000", "channels=2"}),
        0);
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    s.ok("native_audio_device_changed");
    auto again = s.load(3);
    ASSERT_TRUE(again.is_object()) << again.dump();
    expect_tone_played(s, rec, s.base + 4, again["gen"].get<std::uint64_t>(), 2000);
}

namespace {

std::size_t count_lines(const fs::path& log, const std::string& needle) {
    std::ifstream in(log);
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace

// Switching the default sink moves the playing stream; the owner hears of the change at once but
// reopens only when the user pauses.
TEST(PulseServe, ADefaultSinkSwitchWhilePlayingReopensOnlyAfterPause) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    ASSERT_EQ(server.pactl(
                  {"load-module", "module-null-sink", "sink_name=velmo_other", "rate=48000", "channels=2"}),
              0);
    ServedTone s("tone_1k.wav", 8.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    const fs::path log = s.data.path() / "stderr.log";
    const std::string applied = "[native-audio] output config applied:";
    ASSERT_EQ(count_lines(log, applied), 1u);
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    s.ok("native_audio_cmd", cmd("play", s.base + 2, gen, 0.0));
    // Playing once the tone reaches the sink.
    for (int i = 0; i < 50 && velmo::testing::loudest_window(rec.read_for(100)).rms < 0.1; ++i) {
    }
    ASSERT_GT(velmo::testing::loudest_window(rec.read_for(0)).rms, 0.1);

    ASSERT_EQ(server.pactl({"set-default-sink", "velmo_other"}), 0);
    wait_until([&] { return count_lines(log, "reopen deferred to the VELMO-119 boundary") != 0; }, 3000ms);
    ASSERT_EQ(count_lines(log, "reopen deferred to the VELMO-119 boundary"), 1u);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(count_lines(log, applied), 1u) << "reopened while playing";

    s.ok("native_audio_cmd", cmd("play_pause", s.base + 3, gen));
    wait_until([&] { return count_lines(log, applied) >= 2; }, 5000ms);
    EXPECT_EQ(count_lines(log, applied), 2u);
    auto opened = s.records("native_audio.stream_opened");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1]["fields"]["cause"], "device_change");
    // The reopened stream serves the next load.
    auto again = s.load(4);
    EXPECT_TRUE(again.is_object()) << again.dump();
}

// Switching the default sink while nothing plays reopens once: the stream's own route message
// reopens on the new sink, and the page's answer to the same change finds nothing left to do.
TEST(PulseServe, ADefaultSinkSwitchWhilePausedReopensOnce) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    ASSERT_EQ(server.pactl(
                  {"load-module", "module-null-sink", "sink_name=velmo_other", "rate=48000", "channels=2"}),
              0);
    ServedTone s("tone_1k.wav", 4.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const fs::path log = s.data.path() / "stderr.log";
    const std::string applied = "[native-audio] output config applied:";
    ASSERT_EQ(count_lines(log, applied), 1u);
    ASSERT_EQ(server.pactl({"set-default-sink", "velmo_other"}), 0);
    wait_until([&] { return count_lines(log, applied) >= 2; }, 5000ms);
    ASSERT_EQ(count_lines(log, applied), 2u);
    // What the page does with the listener's event.
    s.ok("native_audio_device_changed");
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(count_lines(log, applied), 2u) << "reopened twice for one switch";
    auto again = s.load(2);
    EXPECT_TRUE(again.is_object()) << again.dump();
}

// A suspended sink stops asking for samples while a tone plays: the delivery watchdog reports a
// stalled divergence, the page's forced reopen is accepted, and resuming the sink ends it.
TEST(PulseServe, ASuspendedSinkStallsDeliveryAndAForcedReopenIsAccepted) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    // The monitor is read as in the tone test, so the null sink renders until it is suspended.
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    // Soak mode: the watchdog also prints its edges.
    ServedTone s("tone_suspend.wav", 30.0, Served::Env{{"VELMO_NATIVE_AUDIO_SOAK", "1"}});
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    s.ok("native_audio_cmd", cmd("play", s.base + 2, gen, 0.0));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(s.ok("native_audio_delivery_state"), Json(nullptr)) << "healthy play";

    ASSERT_EQ(server.pactl({"suspend-sink", "velmo_null", "1"}), 0);
    auto d = s.poll(
        "native_audio_delivery_state", [](const Json& j) { return j.is_object(); }, 8s);
    ASSERT_TRUE(d) << "no divergence while the sink is suspended";
    EXPECT_EQ((*d)["divergence"], "stalled");
    EXPECT_EQ((*d)["source_gen"], gen);
    EXPECT_EQ(s.ok("native_audio_force_reopen"), Json(true));
    ASSERT_EQ(server.pactl({"suspend-sink", "velmo_null", "0"}), 0);
    EXPECT_TRUE(s.poll(
        "native_audio_delivery_state", [](const Json& j) { return j.is_null(); }, 8s));

    auto diverged = s.records("native_audio.delivery_divergence");
    ASSERT_EQ(diverged.size(), 1u);
    EXPECT_EQ(diverged[0]["fields"]["kind"], "stalled");
    EXPECT_EQ(s.records("native_audio.force_reopen").size(), 1u);
    EXPECT_EQ(s.records("native_audio.delivery_recovered").size(), 1u);
    const std::string console = velmo::testsupport::read_file(s.data.path() / "stderr.log");
    EXPECT_NE(console.find("[native-audio][delivery] watchdog ON (soak, window 500 ms, health every 30 s)"),
              std::string::npos);
    EXPECT_NE(console.find("[native-audio][delivery] DIVERGENCE (stalled) at t="), std::string::npos);
    EXPECT_NE(console.find("[native-audio][delivery] divergence (stalled) ended after "), std::string::npos);
}

// A source wider than eight channels plays every channel at speed 1 on the first stream: an
// 11-channel file whose only sound is side left is heard on the left.
TEST(PulseServe, ASourceOfElevenChannelsIsHeardAtSpeedOneOnTheFirstStream) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    TempDir lib;
    // Front left, right, centre, LFE, back left, right, front left and right of centre, back
    // centre, side left, side right: side left is the tenth.
    write_one_voice_wav(lib.path() / "side_left_only.wav", 11, 0x7FF, 9, 3.0);
    Served s;
    ASSERT_GT(s.port, 0);
    s.setup_library(lib.path());
    const std::uint64_t base = s.ok("native_audio_client_id_base").get<std::uint64_t>();
    auto loaded =
        s.ok("native_audio_load", {{"fileId", s.file_id("side_left_only.wav")}, {"requestId", base + 1}});
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    EXPECT_EQ(loaded["source_channels"], 11);
    const std::size_t mark = rec.read_for(0).size();
    s.ok("native_audio_cmd", cmd("play", base + 2, loaded["gen"].get<std::uint64_t>(), 0.0));
    rec.read_for(2000);
    auto tone = velmo::testing::loudest_window(since(rec.read_for(0), mark));
    // Side left reaches the left speaker at -3 dB of its -6 dB share: 0.354 peak, 0.25 RMS.
    EXPECT_NEAR(tone.rms, 0.25, 0.04);
    EXPECT_NEAR(tone.frequency, 1000.0, 20.0);
}

namespace {

// Records the server's output and checks that a play of `gen`, sent as `seq`, is heard for `ms`.
void hear_tone(PulseServer& server, const Served& s, std::uint64_t seq, std::uint64_t gen, int ms) {
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    expect_tone_played(s, rec, seq, gen, ms);
}

// Waits up to `ms` for a line of velmo's standard error that holds `needle`.
bool await_console(const Served& s, const std::string& needle, int ms) {
    return wait_until([&] { return s.read_stderr().find(needle) != std::string::npos; },
                      std::chrono::milliseconds(ms));
}

}  // namespace

// The sound server dies during play and comes back: the listener announces both, and the page's
// answer to the return reopens the output, so a play of the loaded sound is heard again.
TEST(PulseServe, AServerKilledDuringPlayAndStartedAgainIsAnnouncedAndPlayResumes) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    ServedTone s("tone_1k.wav", 8.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    ASSERT_NO_FATAL_FAILURE(hear_tone(server, s, s.base + 2, gen, 1500));
    server.kill();
    EXPECT_TRUE(await_console(s, "audio endpoint change (sound server lost)", 5000)) << s.read_stderr();
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(await_console(s, "audio endpoint change (sound server reachable)", 8000)) << s.read_stderr();
    // What the page does with the event.
    s.ok("native_audio_device_changed");
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    wait_until([&] { return s.records("native_audio.stream_opened").size() >= 2; }, 5000ms);
    ASSERT_EQ(s.records("native_audio.stream_opened").size(), 2u);
    expect_tone_played(s, rec, s.base + 3, gen, 2000);
}

// No server when Velmo starts: the first appearance of one is announced, and a load then plays.
TEST(PulseServe, AServerStartedAfterVelmoIsAnnouncedAndALoadThenPlays) {
    PulseServer server(false);
    ServedTone s("tone_1k.wav", 4.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto refused = s.try_load(1);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    ASSERT_TRUE(server.start()) << server.failure();
    ASSERT_TRUE(await_console(s, "audio endpoint change (sound server reachable)", 8000)) << s.read_stderr();
    s.ok("native_audio_device_changed");
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    auto loaded = s.load(2);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    expect_tone_played(s, rec, s.base + 3, loaded["gen"].get<std::uint64_t>(), 2000);
}

// The sound server hangs for six seconds during play (stopped, not gone) and then goes on: the
// output comes back without a reload, and a play of the loaded sound is heard.
TEST(PulseServe, AServerHungDuringPlayRecoversAndPlayIsHeardAgain) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    ServedTone s("tone_1k.wav", 8.0);
    ASSERT_NO_FATAL_FAILURE(s.open());
    auto loaded = s.load(1);
    ASSERT_TRUE(loaded.is_object()) << loaded.dump();
    const std::uint64_t gen = loaded["gen"];
    ASSERT_NO_FATAL_FAILURE(hear_tone(server, s, s.base + 2, gen, 1500));
    // Still playing while the server hangs: delivery stalls, and the page answers the divergence
    // with a forced reopen, which meets the hung server.
    s.ok("native_audio_cmd", cmd("play", s.base + 3, gen, 0.0));
    ASSERT_TRUE(server.signal(SIGSTOP));
    const auto hung_at = std::chrono::steady_clock::now();
    auto d = s.poll(
        "native_audio_delivery_state", [](const Json& j) { return j.is_object(); }, 5s);
    EXPECT_TRUE(d) << "no divergence while the server hangs";
    EXPECT_EQ(s.ok("native_audio_force_reopen"), Json(true));
    std::this_thread::sleep_until(hung_at + 6s);
    ASSERT_TRUE(server.signal(SIGCONT));
    PulseServer::Recorder rec(server);
    ASSERT_TRUE(rec.started());
    await_first_samples(rec);
    // The output opens again by itself: nothing else tells the owner that the server answers again.
    wait_until([&] { return s.records("native_audio.stream_opened").size() >= 2; }, 10s);
    ASSERT_EQ(s.records("native_audio.stream_opened").size(), 2u) << s.read_stderr();
    // The play sent before the hang reaches the engine on the new stream; it is stopped, and a new
    // play is heard from the start.
    s.ok("native_audio_cmd", cmd("stop", s.base + 4, gen));
    rec.read_for(300);
    expect_tone_played(s, rec, s.base + 5, gen, 2000);
}

namespace {

// A `paplay` of `file` on the server that names itself `binary` with process id `pid` (its own when
// none is given), as any client may; running until the object goes.
class LyingPlayer {
  public:
    LyingPlayer(const fs::path& file, const std::string& binary, std::optional<std::uint32_t> pid) {
        namespace proc = velmo::platform::process;
        proc::SpawnOptions o;
        o.program = "/bin/sh";
        // exec keeps the shell's process id, so "$$" is the player's own.
        o.args = {"-c", "exec /usr/bin/paplay --property=application.process.binary=" + binary +
                            " --property=application.process.id=" + (pid ? std::to_string(*pid) : "$$") +
                            " '" + file.string() + "'"};
        o.pipe_stdout = false;
        o.pipe_stderr = false;
        auto child = proc::spawn(o);
        if (child.ok()) child_ = child.value();
    }
    ~LyingPlayer() {
        if (!child_) return;
        child_->send_signal(SIGTERM);
        (void)child_->wait();
    }
    int pid() const { return child_ ? child_->pid() : 0; }

  private:
    std::shared_ptr<velmo::platform::process::ChildProcess> child_;
};

// Waits until the server has `n` playing streams.
bool await_sink_inputs(const PulseServer& server, std::size_t n) {
    for (int i = 0; i < 250; ++i) {
        std::string out;
        if (server.pactl({"list", "short", "sink-inputs"}, &out) == 0 &&
            static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= n)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// Another program on the output names itself: a player that claims to be another program is listed
// under its own name when the process it names is itself, and not at all when that process does not
// exist; the other program's name is never shown.
TEST(PulseServe, APlayerThatNamesAnotherProgramIsShownOnlyAsItself) {
    PulseServer server;
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    write_tone(dir.path() / "long.wav", 440.0, 30.0);
    Served s;
    ASSERT_GT(s.port, 0);
    {
        LyingPlayer made_up(dir.path() / "long.wav", "thedaw", 4194303u + 7u);  // above any process id
        ASSERT_GT(made_up.pid(), 0);
        ASSERT_TRUE(await_sink_inputs(server, 1));
        EXPECT_EQ(s.ok("native_audio_output_holders"), Json::array());
    }
    LyingPlayer itself(dir.path() / "long.wav", "thedaw", std::nullopt);
    ASSERT_GT(itself.pid(), 0);
    ASSERT_TRUE(await_sink_inputs(server, 1));
    const Json holders = s.ok("native_audio_output_holders");
    // paplay may be another name of the program it runs as: the executable's own name is shown.
    const std::string exe =
        fs::read_symlink(fs::path("/proc") / std::to_string(itself.pid()) / "exe").filename().string();
    EXPECT_EQ(holders, Json::array({Json{{"pid", itself.pid()}, {"name", exe}}})) << holders.dump();
    EXPECT_EQ(holders.dump().find("thedaw"), std::string::npos);
}
