// What a stretched export sounds like, through the command: its level to the end, where a click train
// lands, its pitch, and what becomes of samples that are not numbers. The files come from a small
// server that answers like the sidecar's stream route.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "fixture.hpp"
#include "native_export/command.hpp"
#include "support/loopback_server.hpp"

namespace velmo::native_export {
namespace {

using nlohmann::json;
constexpr int kRate = 48000;

// A mono 32-bit float WAV of `x`.
std::string float_wav(const std::vector<float>& x, int rate = kRate) {
    std::string b("RIFF\0\0\0\0WAVEfmt ", 16);
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(16, 4);
    put(3, 2);
    put(1, 2);
    put(static_cast<std::uint32_t>(rate), 4);
    put(static_cast<std::uint32_t>(rate * 4), 4);
    put(4, 2);
    put(32, 2);
    b += "data";
    put(static_cast<std::uint32_t>(x.size() * 4), 4);
    const std::size_t at = b.size();
    b.resize(at + x.size() * 4);
    std::memcpy(b.data() + at, x.data(), x.size() * 4);
    const auto riff = static_cast<std::uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

std::vector<float> tone(double hz, double seconds, float level) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = level * static_cast<float>(std::sin(2 * M_PI * hz * i / kRate));
    return x;
}

// Serves each registered file at /file/<id>/stream with its declared rate.
class FileServer {
  public:
    FileServer() {
        server_.Get(R"(/file/(-?\d+)/stream)", [this](const httplib::Request& req, httplib::Response& res) {
            auto it = files_.find(std::stoll(req.matches[1]));
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_header("x-velmo-sample-rate", std::to_string(kRate));
            res.set_content(it->second, "audio/wav");
        });
        port = server_.bind_to_any_port("127.0.0.1");
        testsupport::listen_in_background(server_, thread_);
    }
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    void add(std::int64_t id, std::string bytes) { files_[id] = std::move(bytes); }
    int port = 0;

  private:
    std::map<std::int64_t, std::string> files_;
    httplib::Server server_;
    std::thread thread_;
};

class ExportSound : public testing::DispatcherFixture {
  protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        start();
        state_->publish_port(static_cast<std::uint16_t>(files_.port));
    }

    // Exports `id` and reads the image back as samples in -1..1.
    std::vector<double> export_samples(std::int64_t id, double start_ms, double end_ms, double rate,
                                       bool keep, double semis) {
        static int n = 0;
        const json a{{"fileId", id},          {"startMs", start_ms},
                     {"endMs", end_ms},       {"rate", rate},
                     {"preservePitch", keep}, {"pitchSemitones", semis},
                     {"name", "s.wav"},       {"key", "k" + std::to_string(++n)}};
        const auto answer = host_.invoke("render_region_wav_native", a);
        EXPECT_TRUE(answer.ok()) << answer.describe();
        if (!answer.ok()) return {};
        std::ifstream in(answer.json().get<std::string>(), std::ios::binary);
        const std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<double> out((img.size() - 44) / 3);
        const auto* b = reinterpret_cast<const unsigned char*>(img.data()) + 44;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto v = static_cast<std::int32_t>((std::uint32_t(b[3 * i]) << 8) |
                                                     (std::uint32_t(b[3 * i + 1]) << 16) |
                                                     (std::uint32_t(b[3 * i + 2]) << 24)) >>
                           8;
            out[i] = v / 8388607.0;
        }
        return out;
    }

    FileServer files_;
};

double rms(const std::vector<double>& x, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += x[i] * x[i];
    return std::sqrt(s / static_cast<double>(std::max<std::size_t>(to - from, 1)));
}

std::size_t last_audible(const std::vector<double>& x) {
    for (std::size_t i = x.size(); i-- > 0;)
        if (std::abs(x[i]) > 1e-3) return i;
    return 0;
}

// Slowed-down exports keep their level all the way to their end: no silent tail, no silent stretch
// in between, at the page's slowest speeds and past what one stretcher stage takes.
TEST_F(ExportSound, SlowedDownExportsKeepTheirLevelToTheEnd) {
    files_.add(1, float_wav(tone(1000, 1.0, 0.5f)));
    struct Case {
        double rate;
        double end_ms;
    } cases[] = {{0.25, 1000}, {0.15, 1000}, {0.1, 1000}, {0.01, 250}};  // the last: 100x, two stages
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        for (bool keep : {true, false}) {
            const auto x = export_samples(1, 0, c.end_ms, c.rate, keep, 0);
            const auto want = static_cast<std::size_t>(std::ceil(c.end_ms / 1000.0 * kRate / c.rate));
            ASSERT_EQ(x.size(), want) << c.rate;
            // The fade takes the last 240 frames; the tone runs up to it.
            EXPECT_GT(last_audible(x), want - 240 - want / 100) << c.rate << " keep " << keep;
            // Every tenth of the export carries the tone's level (0.354 rms), within 3 dB; the first and the
            // last tenth at least half of it (the stretcher's window fades in and out over the cut's edges).
            for (int part = 0; part < 10; ++part) {
                const std::size_t from = want * part / 10 + (part == 0 ? 2400 : 0);
                const std::size_t to = want * (part + 1) / 10 - (part == 9 ? 2400 : 0);
                const double level = rms(x, from, to);
                if (part == 0 || part == 9) {
                    EXPECT_GT(level, 0.354 / 2) << c.rate << " keep " << keep << " part " << part;
                } else {
                    EXPECT_NEAR(level, 0.354, 0.354 * 0.3) << c.rate << " keep " << keep << " part " << part;
                }
            }
        }
    }
    // Nothing of the stretcher's own reaches the console, even at its extremes.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A click every 100 ms lands every 100 / speed ms in the export: the centre of each click's energy
// where the speed puts the burst's centre, and no drift from one click to the next. (The stretcher's
// window smears a slowed-down click both ways, so its onset says less than its centre.)
TEST_F(ExportSound, AClickTrainLandsWhereTheSpeedPutsIt) {
    std::vector<float> clicks(kRate, 0.0f);
    for (int k = 1; k < 10; ++k)
        for (int i = 0; i < 96; ++i)  // 2 ms of a 3 kHz burst
            clicks[k * kRate / 10 + i] = 0.9f * static_cast<float>(std::sin(2 * M_PI * 3000 * i / kRate));
    files_.add(2, float_wav(clicks));
    for (double rate : {0.25, 0.5, 1.5, 2.0}) {
        const auto x = export_samples(2, 0, 1000, rate, true, 0);
        ASSERT_FALSE(x.empty());
        std::vector<double> centres;
        for (int k = 1; k < 10; ++k) {
            const double at = (k * 0.1 + 0.001) / rate * kRate;  // the burst's centre
            const auto from = static_cast<std::size_t>(std::max(0.0, at - 0.04 * kRate));
            const auto to = std::min(x.size(), static_cast<std::size_t>(at + 0.04 * kRate));
            double energy = 0, moment = 0;
            for (std::size_t i = from; i < to; ++i) {
                energy += x[i] * x[i];
                moment += x[i] * x[i] * static_cast<double>(i);
            }
            // At least a quarter of the burst's energy, stretched.
            EXPECT_GT(energy, 0.25 * 96 * 0.81 / 2 / rate) << rate << " click " << k;
            centres.push_back(energy > 0 ? moment / energy / kRate * 1000.0 : 0.0);
            // A few ms of the source's time: what the window's uneven smear moves a centre by.
            EXPECT_NEAR(centres.back(), at / kRate * 1000.0, std::max(4.0, 3.0 / rate))
                << rate << " click " << k;
        }
        for (std::size_t k = 1; k < centres.size(); ++k)
            EXPECT_NEAR(centres[k] - centres[k - 1], 100.0 / rate, 1.0) << rate << " click " << k;
    }
}

// The frequency of a tone from its zero crossings over the middle of `x`.
double frequency(const std::vector<double>& x) {
    const std::size_t from = x.size() / 4, to = x.size() * 3 / 4;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    if (crossings < 2) return 0;
    return (crossings - 1) * static_cast<double>(kRate) / static_cast<double>(last - first);
}

TEST_F(ExportSound, PitchFollowsTheTranspositionOrTheSpeed) {
    files_.add(3, float_wav(tone(440, 1.0, 0.5f)));
    struct Case {
        double rate;
        bool keep;
        double semis;
        double hz;
    } cases[] = {{1.0, true, 12, 880}, {1.0, true, -5, 440 * std::pow(2, -5 / 12.0)},
                 {0.5, true, 0, 440},  {0.5, false, 0, 220},
                 {2.0, false, 0, 880}, {0.1, true, 7, 440 * std::pow(2, 7 / 12.0)}};
    for (const auto& c : cases)
        EXPECT_NEAR(frequency(export_samples(3, 0, 1000, c.rate, c.keep, c.semis)), c.hz, c.hz * 0.01)
            << c.rate << " " << c.keep << " " << c.semis;
}

// A file with a few samples that are not numbers exports as the rest of its sound on both paths; the
// bad samples become silence.
TEST_F(ExportSound, NonFiniteSamplesBecomeSilenceOnBothPaths) {
    auto x = tone(1000, 1.0, 0.5f);
    const std::size_t nan_at = 24000, inf_at = 30000;
    x[nan_at] = std::numeric_limits<float>::quiet_NaN();
    x[inf_at] = std::numeric_limits<float>::infinity();
    x[inf_at + 1] = -std::numeric_limits<float>::infinity();
    files_.add(4, float_wav(x));
    ::testing::internal::CaptureStderr();
    const auto stretched = export_samples(4, 0, 1000, 0.5, true, 0);
    const auto copied = export_samples(4, 0, 1000, 1.0, false, 0);
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(stretched.size(), 96000u);
    EXPECT_NEAR(rms(stretched, 4800, 91200), 0.354, 0.1);
    ASSERT_EQ(copied.size(), 48000u);
    EXPECT_EQ(copied[nan_at], 0.0);
    EXPECT_EQ(copied[inf_at], 0.0);
    EXPECT_EQ(copied[inf_at + 1], 0.0);
    EXPECT_NEAR(copied[inf_at + 2], x[inf_at + 2], 1e-6);
    // Nothing of the stretcher's own reaches the console.
    EXPECT_EQ(console, "");
}

// A render that cannot get its memory fails as the render task, recorded once, and leaves no file.
TEST_F(ExportSound, ARenderThatFailsInItselfIsTheRenderTaskFailing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit below allows";
#else
    files_.add(5, float_wav(tone(1000, 1.0, 0.5f)));
    // About 1.3e9 frames: the second slow-down stage alone needs gigabytes, which the limit refuses.
    rlimit before{};
    ::getrlimit(RLIMIT_AS, &before);
    std::ifstream status("/proc/self/status");
    std::size_t vm_kib = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    rlimit limited = before;
    limited.rlim_cur = (vm_kib + 512 * 1024) * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    const json a{{"fileId", 5},           {"startMs", 0},        {"endMs", 1000},   {"rate", 3.7e-5},
                 {"preservePitch", true}, {"pitchSemitones", 0}, {"name", "x.wav"}, {"key", "oom"}};
    const auto answer = host_.invoke("render_region_wav_native", a);
    ::setrlimit(RLIMIT_AS, &before);
    ASSERT_TRUE(answer.rejected()) << answer.describe();
    EXPECT_EQ(answer.error()["code"], "render_task_failed");
    EXPECT_EQ(answer.error()["message"].get<std::string>().rfind("render task failed: ", 0), 0u);
    const auto recs = failures();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["error_code"], "render_task_failed");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "cache" / "regions" / "x.wav"));
#endif
}

}  // namespace
}  // namespace velmo::native_export
