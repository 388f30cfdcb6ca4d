// The audio probe (properties, embedded texts, peaks, features) and the demo library generator.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "standin/demo.hpp"
#include "standin/probe.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velmo::standin;

namespace {

using velmo::testsupport::read_file;
using velmo::testsupport::TempDir;

// A signal written through libsndfile; `noise` picks white noise instead of a tone.
void write(const fs::path& p, int format, int rate, int channels, double seconds, bool noise = false,
           const char* comment = nullptr, const char* bext_description = nullptr) {
    // For writing, sf_open needs the rate, channel count and format filled in; the remaining
    // fields stay zero.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    // A failed ASSERT returns from this helper only, so the calling test goes on and fails later,
    // when it probes the file.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Texts and the broadcast chunk go in before any audio: libsndfile refuses to set broadcast
    // info once samples have been written.
    if (comment) sf_set_string(f, SF_STR_COMMENT, comment);
    if (bext_description) {
        SF_BROADCAST_INFO b{};
        // snprintf cuts the text to the fixed-size field and ends it with a null.
        std::snprintf(b.description, sizeof b.description, "%s", bext_description);
        sf_command(f, SFC_SET_BROADCAST_INFO, &b, sizeof b);
    }
    // The fixed seed makes the noise the same in each run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.8f, 0.8f);
    // The fraction is cut off: 0.25 s at 22050 Hz is 5512.5, so 5512 frames are written. The tests
    // work out their expected count the same way.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> buf(frames * static_cast<std::size_t>(channels));
    // Samples are interleaved, so channel c of frame i sits at i * channels + c. The tone is equal
    // in all channels, while noise draws a new value for each sample.
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[i * channels + c] =
                noise ? u(rng)
                      : 0.8f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    // The count is in frames, not samples; a frame holds one sample for each channel.
    sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

}  // namespace

TEST(StandinProbe, ReadsPropertiesOfEveryAdmittedFormat) {
    TempDir d;
    struct Case {
        const char* name;
        int format;
        int rate, channels;
        const char* kind;
    };
    // The rows vary container, sample depth, rate and channel count together. Extensible WAV
    // (WAVEX) is expected to be reported as plain "wav".
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, "wav"},
        {"b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, "wav"},
        {"c.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 96000, 1, "wav"},
        {"d.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 6, "wav"},
        {"e.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 4, "wav"},
        {"f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 88200, 2, "flac"},
        {"g.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 22050, 1, "aiff"},
    };
    for (const auto& c : cases) {
        write(d.path() / c.name, c.format, c.rate, c.channels, 0.25);
        auto info = probe_file(d.path() / c.name);
        ASSERT_TRUE(info) << c.name << ": " << info.error();
        EXPECT_EQ(info->format, c.kind) << c.name;
        EXPECT_EQ(info->sample_rate, static_cast<unsigned>(c.rate));
        EXPECT_EQ(info->channels, static_cast<unsigned>(c.channels));
        EXPECT_EQ(info->frames, static_cast<std::uint64_t>(0.25 * c.rate));
        // The duration follows from the whole frames, so the 22050 Hz file lasts 5512 / 22050 s,
        // slightly under 0.25 s.
        EXPECT_DOUBLE_EQ(info->duration, static_cast<double>(info->frames) / c.rate);
        // peak_count is per channel, and the peaks of all channels lie in one flat array.
        EXPECT_EQ(info->peaks.size(), static_cast<std::size_t>(c.channels) * info->peak_count);
        // The tone swings to 0.8. The tolerance covers rounding to the sample depth and samples
        // that fall just beside the crest.
        EXPECT_NEAR(*std::max_element(info->peaks.begin(), info->peaks.end()), 0.8f, 0.01f) << c.name;
        EXPECT_EQ(info->features.size(), kFeatureDims);
        // The same bytes probed from memory give the same answer.
        auto mem = probe_memory(read_file(d.path() / c.name));
        ASSERT_TRUE(mem) << c.name;
        EXPECT_EQ(mem->features, info->features);
    }
}

TEST(StandinProbe, EmbeddedDescriptions) {
    TempDir d;
    // The WAV carries two texts in two places, the comment string and the broadcast chunk. Both
    // must reach the one description.
    write(d.path() / "bwf.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 0.1, false, "info comment text",
          "broadcast description text");
    write(d.path() / "v.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, 0.1, false,
          "vorbis comment text");
    auto a = probe_file(d.path() / "bwf.wav");
    ASSERT_TRUE(a);
    EXPECT_NE(a->description.find("info comment text"), std::string::npos) << a->description;
    EXPECT_NE(a->description.find("broadcast description text"), std::string::npos) << a->description;
    auto b = probe_file(d.path() / "v.flac");
    ASSERT_TRUE(b);
    EXPECT_NE(b->description.find("vorbis comment text"), std::string::npos) << b->description;
}

TEST(StandinProbe, RefusesWhatIsNotAdmittedAudio) {
    TempDir d;
    // The RIFF and WAVE marks stand where a WAV has them, but no usable chunks follow, so the
    // marks alone must not be enough.
    std::ofstream(d.path() / "junk.wav") << "RIFF1234WAVEnot really";
    std::ofstream(d.path() / "empty.wav");
    // This is a well-formed Ogg Vorbis file, so it is refused for its format and not for damage.
    write(d.path() / "v.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, 0.2);
    // absent.wav is not created, so a missing file must give an error as well.
    for (const char* n : {"junk.wav", "empty.wav", "v.ogg", "absent.wav"})
        EXPECT_FALSE(probe_file(d.path() / n)) << n;
    EXPECT_FALSE(probe_memory(""));
    EXPECT_FALSE(probe_memory("hello"));
    // Header only: no frames.
    write(d.path() / "zero.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0.0);
    EXPECT_FALSE(probe_file(d.path() / "zero.wav"));
    // is_audio_path judges the name alone; none of these files exists. Case is ignored, and "wav"
    // without a dot has no extension.
    EXPECT_TRUE(is_audio_path("x/Y.WAV"));
    EXPECT_TRUE(is_audio_path("a.aif"));
    EXPECT_FALSE(is_audio_path("a.mp3"));
    EXPECT_FALSE(is_audio_path("wav"));
}

TEST(StandinProbe, SimilarSoundsScoreHigherThanDifferentOnes) {
    TempDir d;
    // Both tones are 440 Hz but differ in rate, depth, channels and length, while the noise shares
    // its format with tone1. The score must therefore follow the sound and not the format.
    write(d.path() / "tone1.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0.5);
    write(d.path() / "tone2.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 0.6);
    write(d.path() / "noise.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0.5, true);
    auto t1 = probe_file(d.path() / "tone1.wav"), t2 = probe_file(d.path() / "tone2.wav"),
         n = probe_file(d.path() / "noise.wav");
    ASSERT_TRUE(t1 && t2 && n);
    EXPECT_NEAR(cosine_similarity(t1->features, t1->features), 1.0, 1e-6);
    EXPECT_GT(cosine_similarity(t1->features, t2->features),
              cosine_similarity(t1->features, n->features) + 0.2);
    // An empty vector scores exactly 0 instead of dividing by a zero length.
    EXPECT_EQ(cosine_similarity({}, t1->features), 0.0);
    // Each float takes four bytes, and the round trip must be exact. The temporary blob lives
    // until the whole expression ends, so its data() stays valid during the call.
    EXPECT_EQ(blob_to_floats(floats_to_blob(t1->features).data(), kFeatureDims * 4), t1->features);
}

TEST(StandinDemo, DeterministicVariedAndDescribed) {
    TempDir a, b;
    auto na = generate_demo_library(a.path() / "demo");
    auto nb = generate_demo_library(b.path() / "demo");
    ASSERT_TRUE(na && nb);
    EXPECT_GE(*na, 35);
    EXPECT_LE(*na, 45);
    std::set<std::string> kinds, folders;
    std::set<unsigned> rates, channels;
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(a.path() / "demo")) {
        if (!e.is_regular_file()) continue;
        ++files;
        const auto rel = fs::relative(e.path(), a.path() / "demo");
        // Comparing to a bool first makes a mismatch print the path and not the audio bytes.
        EXPECT_TRUE(read_file(e.path()) == read_file(b.path() / "demo" / rel))
            << rel << " differs between runs";
        auto info = probe_file(e.path());
        ASSERT_TRUE(info) << rel;
        EXPECT_FALSE(info->description.empty()) << rel;
        EXPECT_GT(info->duration, 0.05);
        kinds.insert(info->format);
        rates.insert(info->sample_rate);
        channels.insert(info->channels);
        // The first part of the relative path is the top folder, so a file Clicks/x.wav would add
        // "Clicks".
        folders.insert(rel.begin()->string());
    }
    // The generator's returned number must match the files on disk; folders were skipped above.
    EXPECT_EQ(files, *na);
    EXPECT_EQ(kinds, (std::set<std::string>{"wav", "flac"}));
    EXPECT_EQ(rates, (std::set<unsigned>{44100, 48000}));
    EXPECT_EQ(channels, (std::set<unsigned>{1, 2}));
    EXPECT_EQ(folders, (std::set<std::string>{"Clicks", "Drones", "Impacts", "Noise Beds", "Whooshes"}));
}
