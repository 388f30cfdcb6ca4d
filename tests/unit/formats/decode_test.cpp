/*
 * Feeds audio images built in memory to decode_served_bytes and checks the float channels or the
 * error that comes back. The tests fix the order of the checks: the container must be recognised,
 * then admitted for the mode, then its rate must match the declared one, and a fault in the audio
 * data counts only after that. A case can therefore be wrong in two ways and still has one
 * expected code. Message texts are compared too, in full or in part, so a change of wording breaks
 * tests here.
 */
#include "formats/decode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/audio_images.hpp"

namespace velmo::formats {
namespace {

using namespace test::audio_images;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Code = DecodeCode;

constexpr auto kExport = DecodeAdmission::Export;
constexpr auto kMonitoring = DecodeAdmission::Monitoring;

// The rate is the declared one, which the bytes have to confirm. Tests that name no mode cover
// Export only.
Result<DecodedAudio, DecodeError> decode(const Bytes& b, std::uint32_t rate, DecodeAdmission mode = kExport) {
    return decode_served_bytes(b, rate, mode);
}

// Builds an ID3v2.4 tag with a body of zero bytes. The size is stored with 7 bits per byte, so 300
// becomes 2 and 44 (2 * 128 + 44). Only the two low size bytes are filled in, so the body must
// stay below 16384.
Bytes id3_tag(std::size_t body) {
    Bytes b(10, 0);
    b[0] = 'I';
    b[1] = 'D';
    b[2] = '3';
    b[3] = 4;
    b[8] = static_cast<std::uint8_t>((body >> 7) & 0x7F);
    b[9] = static_cast<std::uint8_t>(body & 0x7F);
    b.resize(10 + body, 0);
    return b;
}
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a.size() + b.size());
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return out;
}
// One MPEG-1 layer III frame header (128 kb/s, 44.1 kHz, stereo) and some padding.
Bytes mpeg_frame() {
    // 417 bytes is the length of one such frame: 144 * 128000 / 44100 = 417.96, rounded down
    // because the padding bit is not set.
    Bytes b(417, 0);
    b[0] = 0xFF;
    b[1] = 0xFB;
    b[2] = 0x90;
    return b;
}

TEST(DecodeServedBytes, Pcm16WavDecodesInBothModesAtFullScale) {
    // The samples are interleaved: 16384 and 0 go to the first channel, -32768 and 32767 to the
    // second. All are divided by 32768, so the lowest value gives exactly -1.0 and the highest
    // stays one step below 1.0.
    const Bytes w = wav(1, 2, 44100, 16, s16({16384, -32768, 0, 32767}));
    for (auto mode : {kExport, kMonitoring}) {
        auto r = decode(w, 44100, mode);
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_EQ(r->channels.size(), 2u);
        EXPECT_EQ(r->sample_rate, 44100u);
        EXPECT_EQ(r->channels[0], (std::vector<float>{0.5f, 0.0f}));
        EXPECT_EQ(r->channels[1], (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
    }
}

TEST(DecodeServedBytes, EveryAdmittedWavEncodingConvertsToFloat) {
    struct Case {
        std::uint16_t tag, bits;
        Bytes sample;  // one mono sample
        float expected;
    };
    // Copies the bytes in the order of the host, which matches the little-endian WAV data on a
    // little-endian machine.
    auto f32 = [](float v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    auto f64 = [](double v) {
        Bytes b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    // Tag 1 is integer PCM and tag 3 is float. Integers are little-endian and divided by half
    // their range: 00 00 40 is 0x400000 = 4194304, and 4194304 / 8388608 = 0.5. Each expected
    // value is exact in binary, so plain equality works.
    const Case cases[] = {
        {1, 24, {0x00, 0x00, 0x80}, -1.0f},
        {1, 24, {0x00, 0x00, 0x40}, 0.5f},
        {1, 32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {1, 32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
        {3, 32, f32(0.25f), 0.25f},
        {3, 64, f64(-0.75), -0.75f},
    };
    for (const auto& c : cases) {
        auto r = decode(wav(c.tag, 1, 48000, c.bits, c.sample), 48000);
        ASSERT_TRUE(r.ok()) << c.bits << ": " << r.error().message;
        EXPECT_EQ(r->channels.at(0), std::vector<float>{c.expected}) << "tag " << c.tag << " bits " << c.bits;
    }
}

TEST(DecodeServedBytes, RateIsCheckedAgainstTheDeclaredRate) {
    const Bytes w = wav(1, 1, 44100, 16, s16({1, 2}));
    // The wording about exporting is the same in Monitoring mode.
    auto r = decode(w, 48000, kMonitoring);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Code::rate_disputed);
    EXPECT_EQ(r.error().message,
              "the stream declared 48000 Hz but the served bytes are 44100 Hz; refusing to export at a "
              "disputed rate");

    // A rate of 0 in the header is no rate to compare with, so it has its own code and is not
    // reported as a disputed rate.
    auto zero = decode(wav(1, 1, 0, 16, s16({1})), 44100);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().code, Code::rate_unreadable);
    EXPECT_THAT(zero.error().message, HasSubstr("verify the declared 44100 Hz against"));
}

// Recognised but not admitted: refused for the format in either mode, before any rate check.
TEST(DecodeServedBytes, RecognisedFormatsOutsideTheAdmissionAreRefusedForTheirFormat) {
    // The codec name does not decide admission: little-endian AIFF-C and a WAV behind an ID3v2 tag
    // both report pcm_s16le, like an admitted WAV, but riff_wave is false for them. The 8-bit and
    // A-law rows are the reverse, a real WAV with a codec that is not admitted.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* riff_wave;
        const char* codec;
    };
    const Case cases[] = {
        {"8-bit WAV", wav(1, 1, 44100, 8, Bytes{0x80, 0x90}), "true", "pcm_u8"},
        {"A-law WAV", wav(6, 1, 44100, 8, Bytes{0x55, 0x55}), "true", "pcm_alaw"},
        {"AIFF", encode(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, ramp(100, 1)), "false", "pcm_s16be"},
        {"AIFF-C", encode(SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 1, 44100, ramp(100, 1)),
         "false", "pcm_s16le"},
        {"MPEG", mpeg_frame(), "false", "mp3"},
        {"MPEG after ID3v2", concat(id3_tag(300), mpeg_frame()), "false", "mp3"},
        {"WAV after ID3v2", concat(id3_tag(20), wav(1, 1, 44100, 16, s16({1}))), "false", "pcm_s16le"},
    };
    for (const auto& c : cases) {
        // An empty image would be refused as unreadable, so this tells a failed encoder from a
        // wrong refusal.
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        // The declared rate is wrong too: the format refusal still wins.
        auto e = decode(c.bytes, 96000, kExport);
        ASSERT_FALSE(e.ok()) << c.what;
        EXPECT_EQ(e.error().code, Code::timeline_unproven) << c.what << ": " << e.error().message;
        EXPECT_THAT(e.error().message,
                    HasSubstr(std::string("(riff_wave=") + c.riff_wave + ", codec=" + c.codec + ")"))
            << c.what;
        EXPECT_THAT(e.error().message, HasSubstr("on a timeline the user never auditioned"));
        auto m = decode(c.bytes, 96000, kMonitoring);
        ASSERT_FALSE(m.ok()) << c.what;
        EXPECT_EQ(m.error().code, Code::monitoring_unadmitted) << c.what;
        EXPECT_THAT(m.error().message, StartsWith("the served bytes are not admitted for native monitoring"));
        EXPECT_THAT(m.error().message, HasSubstr(std::string("riff_wave=") + c.riff_wave));
    }
}

TEST(DecodeServedBytes, UnrecognisedContainersAreUnreadable) {
    // The first box gives its length as 0x18 = 24 bytes; filling up to 64 keeps it inside the
    // data.
    Bytes mp4 = {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0, 0, 0, 0};
    mp4.resize(64, 0);
    const Bytes ogg = encode(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 44100, ramp(4410, 1));
    const Bytes cases[] = {ogg, mp4, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{}, id3_tag(50)};
    // Without this an encoder that produced nothing would repeat the empty case, and the Ogg case
    // would pass untested.
    ASSERT_FALSE(ogg.empty());
    for (const auto& b : cases) {
        for (auto mode : {kExport, kMonitoring}) {
            auto r = decode(b, 44100, mode);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code, Code::probe_unreadable) << r.error().message;
            EXPECT_THAT(
                r.error().message,
                StartsWith("the served bytes carry no container this build can verify a sample rate from ("));
        }
    }
}

TEST(DecodeServedBytes, WavDataCutShortGivesTheWholeFramesRead) {
    // Declares 4 stereo frames, holds 2 and a half.
    const Bytes w = wav(1, 2, 44100, 16, s16({100, 200, 300, 400, 500}), 16);
    // A frame takes 4 bytes and the five samples 10, so two frames are whole. The last sample has
    // no partner and is left out, which keeps the channels equally long.
    auto r = decode(w, 44100);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->channels[0].size(), 2u);
    EXPECT_EQ(r->channels[1].size(), 2u);
}

TEST(DecodeServedBytes, StructuralFailures) {
    // A readable header without samples is an error, not an empty result, so a caller that gets ok
    // has audio.
    auto empty = decode(wav(1, 1, 44100, 16, {}), 44100);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().code, Code::empty_decode);
    EXPECT_EQ(empty.error().message, "the served bytes decoded to no audio; refusing to export");

    auto no_channels = decode(wav(1, 0, 44100, 16, s16({1})), 44100);
    ASSERT_FALSE(no_channels.ok());
    EXPECT_EQ(no_channels.error().code, Code::no_audio_track);

    // The RIFF size of 4 covers just the word WAVE. With no fmt chunk there is no rate to verify,
    // so this fails as unreadable, not as empty audio.
    Bytes no_fmt = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
    auto nf = decode(no_fmt, 44100);
    ASSERT_FALSE(nf.ok());
    EXPECT_EQ(nf.error().code, Code::probe_unreadable);
}

TEST(DecodeServedBytes, FlacIsAdmittedAtFullScale) {
    const Bytes flac16 = encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, {16384, -32768, 0, 1});
    ASSERT_FALSE(flac16.empty());
    for (auto mode : {kExport, kMonitoring}) {
        auto r = decode(flac16, 44100, mode);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->channels.at(0), (std::vector<float>{0.5f, -1.0f, 0.0f, 1.0f / 32768.0f}));
    }
    // A leading ID3v2 tag is skipped.
    auto tagged = decode(concat(id3_tag(100), flac16), 44100);
    // A WAV behind such a tag is refused, a FLAC stream is not. Four samples show that none of the
    // 110 tag bytes was taken for audio.
    ASSERT_TRUE(tagged.ok()) << tagged.error().message;
    EXPECT_EQ(tagged->channels[0].size(), 4u);

    auto disputed = decode(flac16, 48000);
    ASSERT_FALSE(disputed.ok());
    EXPECT_EQ(disputed.error().code, Code::rate_disputed);

    // 24-bit: -8388608 is -1.0 exactly.
    const Bytes flac24 = encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 48000, {-32768, 16384});
    // The encoder got 16-bit values and widened them by 256: 16384 becomes 4194304, which is 0.5
    // of 8388608. The two values form one stereo frame.
    auto r24 = decode(flac24, 48000);
    ASSERT_TRUE(r24.ok()) << r24.error().message;
    EXPECT_EQ(r24->channels[0], std::vector<float>{-1.0f});
    EXPECT_EQ(r24->channels[1], std::vector<float>{0.5f});
}

TEST(DecodeServedBytes, FlacCutShortEndsNormallyButACorruptFrameFails) {
    const auto samples = ramp(40000, 1);
    const Bytes flac = encode(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, samples);
    // Makes sure that the middle of the file lies in the audio frames, well behind the header that
    // the damage below must not touch.
    ASSERT_GT(flac.size(), 2000u);

    Bytes cut(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() * 7 / 10));
    auto r = decode(cut, 44100);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_GT(r->channels[0].size(), 0u);
    EXPECT_LT(r->channels[0].size(), samples.size());
    // What is returned must be an exact beginning of the input: no sample shifted, and none made
    // up from the frame that was cut.
    for (std::size_t i = 0; i < r->channels[0].size(); ++i)
        ASSERT_EQ(r->channels[0][i], static_cast<float>(samples[i]) / 32768.0f) << i;

    Bytes corrupt = flac;
    // XOR with a value other than zero changes each of the 8 bytes, so the checksum of the frame
    // cannot be expected to match. Unlike the cut, this damage has more audio behind it, and the
    // whole decode fails instead of returning the part before it.
    for (std::size_t i = flac.size() / 2; i < flac.size() / 2 + 8; ++i) corrupt[i] ^= 0x5A;
    auto c = decode(corrupt, 44100);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().code, Code::decode_failed);
    EXPECT_THAT(c.error().message, StartsWith("could not decode the served bytes ("));
}

}  // namespace
}  // namespace velmo::formats
