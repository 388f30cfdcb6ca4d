// Region export and missing paths through the dispatcher and the fake host, against the real stand-in
// sidecar and, for answers the stand-in never gives, a scripted server. Diagnostics are process-wide:
// CTest runs every test case as a process of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sndfile.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "../standin/harness.hpp"
#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "diagnostics/global.hpp"
#include "fixture.hpp"
#include "native_export/command.hpp"
#include "platform/host/fake/fake_host.hpp"
#include "sidecar/identity.hpp"
#include "sidecar/state.hpp"
#include "support/loopback_server.hpp"
#include "support/wait.hpp"

namespace velmo::native_export {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using standin_test::read_file;
using standin_test::TempDir;

// Calls commands by name through the fake host and checks each refusal together with the
// diagnostics it leaves. A test that needs a sidecar publishes its port first; without that,
// exports are refused for the unknown port.
class ExportCommands : public testing::DispatcherFixture {
  protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        // Registered before start(), so the app comes up with these timings. At 400 ms the limit
        // is well under the 1500 ms that scripted file 5 sleeps, which is how the timeout case
        // comes about.
        app_->state().manage(std::make_shared<ExportTimings>(ExportTimings{std::chrono::milliseconds(400)}));
        start();
    }

    // Builds a well-formed argument object. A test that needs a malformed one overwrites a field
    // afterwards.
    static json args(std::int64_t id, double start, double end, double rate, bool keep, double semis,
                     std::string name, std::string key) {
        return json{{"fileId", id},          {"startMs", start},        {"endMs", end}, {"rate", rate},
                    {"preservePitch", keep}, {"pitchSemitones", semis}, {"name", name}, {"key", key}};
    }

    platform::host::FakeAnswer export_region(const json& a) {
        return host_.invoke("render_region_wav_native", a);
    }

    // The failure's object, checked to have been recorded exactly once with its code.
    json expect_failure(const platform::host::FakeAnswer& answer, std::string_view code,
                        std::size_t records_before) {
        EXPECT_TRUE(answer.rejected()) << answer.describe();
        // ASSERT_* needs a function returning void, so an answer that was not rejected leaves by
        // hand here, before error() is read.
        if (!answer.rejected()) return {};
        const json e = answer.error();
        // nlohmann::json keeps its keys sorted, so this holds as long as no key that sorts before
        // "code" is in the object.
        EXPECT_EQ(e.begin().key(), "code");
        EXPECT_EQ(e["code"], code) << e.dump();
        const auto recs = failures();
        EXPECT_EQ(recs.size(), records_before + 1);
        // The count check above does not stop the test, so an empty list has to be kept away from
        // back().
        if (!recs.empty()) {
            EXPECT_EQ(recs.back()["fields"]["command"], "render_region_wav_native");
            EXPECT_EQ(recs.back()["fields"]["error_code"], code);
        }
        return e;
    }
};

// A 1 s mono 16-bit 44.1 kHz file in a library that the stand-in indexes.
struct KickLibrary {
    TempDir lib;
    TempDir data;
    // Declared after both directories and therefore destroyed before them: the sidecar is gone by
    // the time its data directory is.
    std::unique_ptr<standin_test::Sidecar> sc;
    std::int64_t id = 0;
    // The source as raw 16-bit values, from which the expected output samples are computed.
    std::vector<short> samples;

    // Writes the tone, starts the sidecar, has it index the folder and looks up the file's id. The
    // tone must exist before the setup request names its folder. Failures throw, because ASSERT_*
    // cannot be used in a constructor.
    KickLibrary() {
        const fs::path file = lib / "kick_drum_take.wav";
        standin_test::write_tone(file, 44100, 1, 1.0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "punchy kick", 60);
        // libsndfile wants the format field zero when it opens such a file for reading, hence the
        // braces.
        SF_INFO info{};
        SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
        samples.resize(static_cast<std::size_t>(info.frames));
        // Reading as short keeps the stored 16-bit values unscaled. With one channel, frames and
        // samples are the same count, so the buffer fits exactly.
        sf_readf_short(f, samples.data(), info.frames);
        sf_close(f);
        sc = std::make_unique<standin_test::Sidecar>(
            data.path(), standin_test::Sidecar::Env{{"VELMO_SIDECAR_TOKEN", sidecar::sidecar_token()}});
        // This process's token, as the export's client sends it.
        httplib::Client c("127.0.0.1", sc->port());
        c.set_default_headers({{"Authorization", "Bearer " + sidecar::sidecar_token()}});
        auto setup =
            c.Post("/library/setup", json{{"paths", {lib.path().string()}}}.dump(), "application/json");
        // The result is empty when no response came at all, so it is tested before the status is
        // read.
        if (!setup || setup->status != 200) throw std::runtime_error("setup refused");
        // Indexing can still be running once setup has answered, and a search made too early could
        // miss the file. A poll that gets no response counts as not finished and is repeated.
        testsupport::wait_until(
            [&] {
                auto st = c.Get("/library/status");
                return st && json::parse(st->body)["data"]["is_ingesting"] == false;
            },
            std::chrono::seconds(30));
        auto found = c.Post("/search/text", json{{"query", "kick"}, {"top_k", 5}}.dump(), "application/json");
        if (!found) throw std::runtime_error("search failed");
        auto rows = json::parse(found->body)["data"];
        if (rows.empty()) throw std::runtime_error("fixture not indexed");
        id = rows[0]["id"];
    }
};

// Reads the i-th 24-bit little-endian sample after a 44-byte header; i counts samples, which
// equals frames in mono. The three bytes go into the top of a 32-bit word, so that the shift back
// by 8 carries the sign down: FF FF FF becomes FFFFFF00, then -1. There is no bounds check, so the
// caller confirms the image's size first.
std::int32_t sample24(const std::string& img, std::size_t i) {
    const auto* b = reinterpret_cast<const unsigned char*>(img.data()) + 44 + 3 * i;
    return static_cast<std::int32_t>((std::uint32_t(b[0]) << 8) | (std::uint32_t(b[1]) << 16) |
                                     (std::uint32_t(b[2]) << 24)) >>
           8;
}

TEST_F(ExportCommands, ExportsARegionFromTheStandInIntoTheRegionsCache) {
    KickLibrary k;
    state_->publish_port(static_cast<std::uint16_t>(k.sc->port()));
    const auto first = export_region(args(k.id, 0, 500, 1.0, false, 0, "Kick Drum (Take 2).wav", "region-a"));
    ASSERT_TRUE(first.ok()) << first.describe();
    const std::string path = first.json().get<std::string>();
    // In the expected name a run of spaces and parentheses becomes one underscore: the space and
    // bracket before "Take" give a single one.
    EXPECT_EQ(path, (dir_ / "data" / "cache" / "regions" / "Kick_Drum_Take_2_.wav").string());
    const std::string img = read_file(path);
    // 500 ms at 44100 Hz is 22050 frames of 3 bytes, 66194 bytes with the header. This is an
    // ASSERT because the sample reads below index into the image.
    ASSERT_EQ(img.size(), 44u + 22050u * 3u);
    for (std::size_t i : {300u, 5000u, 22049u - 300u}) {
        // At speed 1 from position 0, output frame i is source frame i. A source value of 16384 is
        // 0.5, scales to 4194303.5 and must come out as 4194304; -16384 must give -4194303, since
        // floor(x + 0.5) takes halves upwards.
        const double a = static_cast<double>(static_cast<float>(k.samples[i] / 32768.0f));
        EXPECT_EQ(sample24(img, i), static_cast<std::int32_t>(std::floor(a * 8388607.0 + 0.5))) << i;
    }
    EXPECT_EQ(sample24(img, 0), 0);

    // The same key rewrites the same file; another key gets the next variant.
    const auto again = export_region(args(k.id, 0, 250, 1.0, false, 0, "Kick Drum (Take 2).wav", "region-a"));
    ASSERT_TRUE(again.ok()) << again.describe();
    EXPECT_EQ(again.json().get<std::string>(), path);
    // 250 ms is 11025 frames. The smaller size shows that the first, longer export was replaced
    // whole and left no tail behind.
    EXPECT_EQ(read_file(path).size(), 44u + 11025u * 3u);
    const auto other = export_region(args(k.id, 0, 500, 1.0, false, 0, "Kick Drum (Take 2).wav", "region-b"));
    ASSERT_TRUE(other.ok()) << other.describe();
    EXPECT_EQ(other.json().get<std::string>(),
              (dir_ / "data" / "cache" / "regions" / "Kick_Drum_Take_2_-2.wav").string());
    EXPECT_TRUE(failures().empty());

    // A stretched export has its expected length and the same bytes every time.
    const auto s1 = export_region(args(k.id, 0, 500, 1.5, true, 3, "stretch.wav", "s1"));
    const auto s2 = export_region(args(k.id, 0, 500, 1.5, true, 3, "stretch.wav", "s2"));
    ASSERT_TRUE(s1.ok() && s2.ok()) << s1.describe() << s2.describe();
    const std::string a = read_file(s1.json().get<std::string>()),
                      b = read_file(s2.json().get<std::string>());
    // Speed 1.5 turns 22050 frames into 14700; the shift of 3 semitones leaves the length alone.
    EXPECT_EQ(a.size(), 44u + 14700u * 3u);
    EXPECT_EQ(a, b);

    // Extreme speeds: a tiny one is refused for its size before anything that large is allocated, a
    // huge one keeps a single frame.
    const json tiny = expect_failure(export_region(args(k.id, 0, 1000, 1e-12, false, 0, "slow.wav", "t")),
                                     "riff_oversize", 0);
    // 44100 frames at speed 1e-12 would be 4.41e16 frames, far more than a 32-bit size field can
    // state.
    EXPECT_NE(tiny["message"].get<std::string>().find("RIFF 32-bit limit"), std::string::npos);
    const auto huge = export_region(args(k.id, 0, 1000, 1e300, true, 0, "fast.wav", "h"));
    ASSERT_TRUE(huge.ok()) << huge.describe();
    // 44 header bytes and one 3-byte frame, with no pad byte after the odd data length.
    EXPECT_EQ(read_file(huge.json().get<std::string>()).size(), 47u);

    // An invalid name costs the whole fetch and render, then is refused by the cache.
    const auto bad = export_region(args(k.id, 0, 500, 1.0, false, 0, "../x.wav", "k"));
    // One failure, the oversize refusal, is already on record; the successful exports in between
    // added none.
    expect_failure(bad, "write_invalid_name", 1);
}

// No port is published here, so the state still holds its initial one when the export is called.
TEST_F(ExportCommands, PortZeroAnswersWithoutARequest) {
    const auto answer = export_region(args(1, 0, 500, 1.0, false, 0, "a.wav", "k"));
    const json e = expect_failure(answer, "sidecar_port_unknown", 0);
    EXPECT_EQ(e["message"], "sidecar port not known yet");
}

TEST_F(ExportCommands, ArgumentsOfTheWrongFormAreRefusedByTheBridgeUnrecorded) {
    // 12.0 and 1e3 are whole numbers but are held as floating point in JSON, and a file id must be
    // an integer there. Null is refused in the same way.
    for (const json& id : {json(12.0), json::parse("1e3"), json(nullptr)}) {
        json a = args(1, 0, 500, 1.0, false, 0, "a.wav", "k");
        a["fileId"] = id;
        const auto answer = export_region(a);
        ASSERT_TRUE(answer.rejected()) << answer.describe();
        // A refusal by the bridge is a bare string, while a failure of the command itself is an
        // object with a code.
        EXPECT_TRUE(answer.error().is_string()) << answer.error().dump();
    }
    EXPECT_TRUE(failures().empty());
}

// Answers the stand-in never gives: each file id scripts one.
class ScriptedSidecar {
  public:
    ScriptedSidecar() {
        const std::string wav48 = tone_wav(48000);
        // The pattern allows a minus sign so that file -9 reaches its script. The handler is
        // stored in the server and outlives this constructor, hence the copy of wav48.
        server_.Get(R"(/file/(-?\d+)/stream)",
                    [this, wav48](const httplib::Request& req, httplib::Response& res) {
                        ++requests;
                        const std::string id = req.matches[1];
                        if (id == "1") {  // the error header wins over the status
                            res.status = 503;
                            res.set_header("x-velmo-error", "file_unavailable");
                        } else if (id == "2") {
                            res.status = 404;
                        } else if (id == "3") {
                            res.set_content(wav48, "audio/wav");  // no rate header
                        } else if (id == "4") {
                            // A tab, a quote and a backslash, so that the expected message also
                            // shows how the header's text is escaped.
                            res.set_header("x-velmo-sample-rate", "4\t8\"k\\");
                            res.set_content(wav48, "audio/wav");
                        } else if (id == "5") {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                            res.set_content(wav48, "audio/wav");
                        } else if (id == "6") {
                            res.set_header("x-velmo-sample-rate", " 48000 ");
                            res.set_content(wav48, "audio/wav");
                        } else if (id == "7") {
                            res.set_header("x-velmo-sample-rate", "48000.5");
                            res.set_content(wav48, "audio/wav");
                        } else if (id == "8") {  // a track that says 0 Hz, declared as 0.4 (rounds to 0)
                            res.set_header("x-velmo-sample-rate", "0.4");
                            // The declared and the stored rate are now both 0 and agree, which is
                            // why the expected code is rate_unreadable and not rate_disputed.
                            res.set_content(tone_wav(0), "audio/wav");
                        } else if (id == "10" || id == "11") {  // an error answer whose body breaks off
                            res.status = id == "10" ? 200 : 404;
                            if (id == "10") res.set_header("x-velmo-error", "file_unavailable");
                            // Announces 100000 bytes, sends 5 and returns false, which makes
                            // httplib give up the response, so the client sees its body end early.
                            res.set_content_provider(100000, "application/json",
                                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                                         sink.write("{\"err", 5);
                                                         return false;
                                                     });
                        } else if (id == "12") {  // a good head whose body breaks off
                            res.set_header("x-velmo-sample-rate", "48000");
                            res.set_content_provider(100000, "audio/wav",
                                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                                         sink.write("RIFF", 4);
                                                         return false;
                                                     });
                        } else if (id == "-9") {
                            res.set_header("x-velmo-sample-rate", "4294967295.4");
                            res.set_content(wav48, "audio/wav");
                        }
                    });
        // Binding comes before listening, so the port is already known when the constructor
        // returns and a test can publish it at once.
        port = server_.bind_to_any_port("127.0.0.1");
        testsupport::listen_in_background(server_, thread_);
    }
    ~ScriptedSidecar() {
        // Stopping must come first: the thread is still listening until then, and join() would
        // wait for it without end.
        server_.stop();
        thread_.join();
    }
    // Builds a mono 16-bit PCM file in memory: a 44-byte header and 1000 frames. The rate goes in
    // unchecked, so that 0 can be written too. At 48000 Hz the tone lasts about 20.8 ms, enough
    // for the 10 ms regions requested from it.
    static std::string tone_wav(int rate) {
        // The explicit length keeps the zero bytes of the size field; without it the string would
        // end after "RIFF".
        std::string b("RIFF\0\0\0\0WAVEfmt ", 16);
        auto put = [&](std::uint32_t v, int n) {
            // Writes the low n bytes of v, lowest first: put(16, 4) appends 10 00 00 00.
            for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
        };
        // The fmt fields in order: chunk size, PCM tag, channels, rate, bytes per second, bytes
        // per frame, bits per sample. Readers find them by position, so neither order nor widths
        // may change.
        put(16, 4);
        put(1, 2);
        put(1, 2);
        put(static_cast<std::uint32_t>(rate), 4);
        put(static_cast<std::uint32_t>(rate * 2), 4);
        put(2, 2);
        put(16, 2);
        b += "data";
        // 1000 frames of 2 bytes; this must follow the loop's count below.
        put(2000, 4);
        // A ramp in steps of 20 that peaks at 19980, inside the 16-bit range.
        for (int i = 0; i < 1000; ++i) put(static_cast<std::uint32_t>(i * 20), 2);
        return b;
    }

    std::atomic<int> requests{0};
    int port = 0;

  private:
    httplib::Server server_;
    std::thread thread_;
};

TEST_F(ExportCommands, SidecarAnswersAndDeclaredRatesBecomeTheirCodes) {
    ScriptedSidecar s;
    state_->publish_port(static_cast<std::uint16_t>(s.port));
    struct Case {
        std::int64_t id;
        const char* code;
        std::string message;  // exact when not empty
    };
    const Case cases[] = {
        {1, "file_unavailable", "file_unavailable for file 1"},
        {2, "stream_status_error", "stream fetch failed: 404 Not Found"},
        // The head decides: a body cut short does not make either a body failure.
        {10, "file_unavailable", "file_unavailable for file 10"},
        {11, "stream_status_error", "stream fetch failed: 404 Not Found"},
        {12, "stream_body_failed", ""},
        {3, "declared_rate_unavailable",
         "source sample rate unavailable for file 3 (header: None); refusing to export at a guessed rate"},
        {4, "declared_rate_unavailable",
         "source sample rate unavailable for file 4 (header: Some(\"4\\t8\\\"k\\\\\")); refusing to export "
         "at a "
         "guessed rate"},
        {5, "stream_fetch_timeout", "stream fetch timed out"},
        // Rounded half away from zero: 48001 then disputes the file's 48000.
        {7, "rate_disputed",
         "the stream declared 48001 Hz but the served bytes are 48000 Hz; refusing to export at a disputed "
         "rate"},
        // A track rate of 0 is unreadable, never divided by.
        {8, "rate_unreadable", ""},
        // A negative id goes into the address as it is; above 4294967295 before rounding is refused.
        {-9, "declared_rate_unavailable", ""},
    };
    // Failures add up over the whole test. Each case passes the count so far and then raises it,
    // so the third case, for example, expects 2 records before it and 3 after.
    std::size_t recorded = 0;
    for (const auto& c : cases) {
        const json e =
            expect_failure(export_region(args(c.id, 0, 10, 1.0, false, 0, "a.wav", "k")), c.code, recorded++);
        if (!c.message.empty()) {
            EXPECT_EQ(e["message"], c.message) << c.id;
        }
    }
    const auto ok = export_region(args(6, 0, 10, 1.0, false, 0, "a.wav", "k"));
    ASSERT_TRUE(ok.ok()) << ok.describe();
    // 10 ms at the declared 48000 Hz is 480 frames. The rate header for file 6 has spaces around
    // its number and is still accepted.
    EXPECT_EQ(read_file(ok.json().get<std::string>()).size(), 44u + 480u * 3u);

    // A port nobody listens on: no answer at all.
    state_->publish_port(1);
    const json gone = expect_failure(export_region(args(6, 0, 10, 1.0, false, 0, "a.wav", "k")),
                                     "stream_fetch_failed", recorded);
    // Only the start of the message is compared, since the rest describes the connection error.
    // The successful export before it left the record count unchanged.
    EXPECT_EQ(gone["message"].get<std::string>().rfind("stream fetch failed: ", 0), 0u) << gone;
}

TEST(DeclaredRate, ParseRules) {
    // The value must be above zero before rounding, so "0.4" passes and becomes 0 while "0" is
    // refused. The upper limit also applies before rounding: 4294967295.4 would round to a value
    // that fits, yet is refused. Blanks around the number are dropped, but a unit after it, a
    // hexadecimal form, infinity or a number too large for a double gives no rate.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {" 48000\t", 48000},  {"44100.5", 44101}, {"44100.4", 44100},
        {"4.41e4", 44100},    {"5.", 5},          {".5", 1},
        {"+44100", 44100},    {"0.4", 0},         {"4294967295", 4294967295u},
        {"4294967295.4", {}}, {"4294967296", {}}, {"0", {}},
        {"-0", {}},           {"-44100", {}},     {"inf", {}},
        {"infinity", {}},     {"nan", {}},        {"", {}},
        {"0x1p4", {}},        {"48000 Hz", {}},   {"1e400", {}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(declared_rate_from_header(std::string(text)), want) << text;
    // An absent header gives the same result as an unusable one.
    EXPECT_EQ(declared_rate_from_header(std::nullopt), std::nullopt);
}

TEST_F(ExportCommands, MissingSourcePathsKeepsOrderAndDuplicates) {
    const fs::path file = dir_ / "present.wav";
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // link to it is made.
    std::ofstream(file) << "x";
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(file, dir_ / "link-ok");
    fs::create_symlink(dir_ / "gone", dir_ / "link-dangling");
    fs::create_symlink(dir_ / "folder", dir_ / "link-folder");
    const std::string gone = (dir_ / "gone.wav").string();
    // Only a path that leads to a regular file counts as present. Links are followed, so a link to
    // a file is present, while a dangling link or a link to a folder is missing, as are a folder
    // and the empty string.
    const json paths = {file.string(),
                        gone,
                        "",
                        (dir_ / "folder").string(),
                        (dir_ / "link-ok").string(),
                        (dir_ / "link-dangling").string(),
                        gone,
                        (dir_ / "link-folder").string()};
    const auto answer = host_.invoke("missing_source_paths", {{"paths", paths}});
    ASSERT_TRUE(answer.ok()) << answer.describe();
    // The file and the link to it drop out; the other six keep their places, with the repeated
    // path listed twice.
    EXPECT_EQ(answer.json(), (json{gone, "", (dir_ / "folder").string(), (dir_ / "link-dangling").string(),
                                   gone, (dir_ / "link-folder").string()}));
    EXPECT_EQ(host_.invoke("missing_source_paths", {{"paths", json::array()}}).json(), json::array());
    // A bare string is not taken as a list of one path.
    EXPECT_TRUE(host_.invoke("missing_source_paths", {{"paths", "x"}}).rejected());
}

}  // namespace
}  // namespace velmo::native_export
