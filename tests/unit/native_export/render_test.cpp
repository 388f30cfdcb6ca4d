/*
 * Checks cutting a region out of an in-memory WAV image and rendering it as a 24-bit PCM WAV. The
 * RenderRegion tests build a source image, pass it to render_region_wav, often through render(),
 * and read the returned bytes back with small little-endian helpers that assume a 44-byte header.
 * Expected samples come from source_sample(), which repeats the ramp formula of one_second_mono(),
 * so the two must change together. The WavSerialise tests call the internal serialiser and limit
 * check directly, because inputs such as NaN or 1.5 cannot come from a 16-bit source.
 */
#include "native_export/render.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/audio_images.hpp"

namespace velmo::native_export {
namespace {

using namespace test::audio_images;
using ::testing::HasSubstr;
using Code = NativeExportCode;

// 1 s of mono 16-bit at 44.1 kHz: a ramp that uses most of the range.
Bytes one_second_mono() {
    Bytes data;
    // The ramp starts at -30000, climbs 7 per frame and wraps after about 8571 frames. The double
    // cast keeps the two's-complement bits of negative values for put16.
    for (int i = 0; i < 44100; ++i)
        put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>((i * 7) % 60000 - 30000)));
    return wav(1, 1, 44100, 16, data);
}
float source_sample(int i) { return static_cast<float>((i * 7) % 60000 - 30000) / 32768.0f; }

// The top byte is widened to unsigned before the shift by 24; as a plain int, a byte of 128 or
// more would land in the sign bit.
std::uint32_t rd32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t rd16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Puts the three bytes in the upper 24 bits and shifts back down, so the sign bit of the 24-bit
// value is extended: FE FF FF reads as -2. The index counts interleaved samples, not frames, which
// matters for stereo images.
std::int32_t sample24(const Bytes& b, std::size_t index) {
    const std::size_t at = 44 + 3 * index;
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(b[at]) << 8) |
                                     (static_cast<std::uint32_t>(b[at + 1]) << 16) |
                                     (static_cast<std::uint32_t>(b[at + 2]) << 24)) >>
           8;
}
std::uint64_t frames_of(const Bytes& image, std::uint32_t channels) {
    return (image.size() - 44) / (3 * channels);
}

// A failed render is reported here and yields an empty image. The RegionParams braces hold start
// and end in milliseconds, speed, whether pitch is kept, and semitones.
Bytes render(const Bytes& src, RegionParams p, std::uint32_t rate = 44100) {
    auto r = render_region_wav(src, rate, p);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(r).value() : Bytes{};
}

TEST(RenderRegion, CopyPathWritesTheRegionAs24BitPcmWithFades) {
    // 500 ms at 44100 Hz is 22050 frames of 3 bytes. The RIFF size field must be that plus 36, the
    // header bytes that follow the field itself.
    const Bytes img = render(one_second_mono(), {0, 500, 1.0, false, 0});
    ASSERT_EQ(img.size(), 44u + 22050u * 3u);
    EXPECT_EQ(std::string(img.begin(), img.begin() + 4), "RIFF");
    EXPECT_EQ(rd32(img, 4), 22050u * 3u + 36u);
    EXPECT_EQ(std::string(img.begin() + 8, img.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(rd32(img, 16), 16u);
    EXPECT_EQ(rd16(img, 20), 1u);
    EXPECT_EQ(rd16(img, 22), 1u);
    EXPECT_EQ(rd32(img, 24), 44100u);
    EXPECT_EQ(rd32(img, 28), 44100u * 3u);
    EXPECT_EQ(rd16(img, 32), 3u);
    EXPECT_EQ(rd16(img, 34), 24u);
    EXPECT_EQ(std::string(img.begin() + 36, img.begin() + 40), "data");
    EXPECT_EQ(rd32(img, 40), 22050u * 3u);
    // 5 ms fades: 220 frames at each end; the first and last samples are 0.
    EXPECT_EQ(sample24(img, 0), 0);
    EXPECT_EQ(sample24(img, 22049), 0);
    // Index 220 is the first frame past the fade-in, and 22049 - 220 is the last one before the
    // fade-out, so both must already have full gain.
    for (int i : {220, 1000, 11025, 22049 - 220}) {
        const double a = std::clamp(static_cast<double>(source_sample(i)), -1.0, 1.0);
        EXPECT_EQ(sample24(img, i), static_cast<std::int32_t>(std::floor(a * 8388607.0 + 0.5))) << i;
    }
    // Frame 100 has gain 100/220, about 0.455, and its source value is -29300/32768. The product
    // is narrowed to float before scaling because the expected integer must match exactly, float
    // rounding included.
    const double g = 100.0 / 220.0;
    const float faded = static_cast<float>(static_cast<double>(source_sample(100)) * g);
    EXPECT_EQ(sample24(img, 100),
              static_cast<std::int32_t>(std::floor(static_cast<double>(faded) * 8388607.0 + 0.5)));
}

TEST(RenderRegion, TheCutClampsToTheFileAndNeverGoesEmpty) {
    const Bytes src = one_second_mono();
    struct Case {
        double start, end;
        // Bounds are limited to the file: -250..250 keeps 0..250 ms and 750..5000 keeps the last
        // 250 ms, 11025 frames each. Empty, reversed and past-the-end cuts give one frame.
        std::uint64_t frames;
    } cases[] = {{500, 500, 1}, {600, 100, 1}, {2000, 3000, 1}, {-250, 250, 11025}, {750, 5000, 11025}};
    for (const auto& c : cases) {
        const Bytes img = render(src, {c.start, c.end, 1.0, false, 0});
        EXPECT_EQ(frames_of(img, 1), c.frames) << c.start << ".." << c.end;
        // That single frame is silence, not a copied sample: the source at 500 ms holds 4350, yet
        // 0 is expected.
        if (c.frames == 1) {
            EXPECT_EQ(sample24(img, 0), 0);
        }
    }
}

TEST(RenderRegion, SpeedAndPitchChooseThePathAndTheLength) {
    const Bytes src = one_second_mono();
    const Bytes plain = render(src, {0, 500, 1.0, false, 0});
    // Speed 1 without a kept-pitch transposition is a copy.
    EXPECT_EQ(render(src, {0, 500, 1.0, false, 5}), plain);
    EXPECT_EQ(render(src, {0, 500, 1.0, true, 0}), plain);
    EXPECT_EQ(render(src, {0, 500, 1.0, true, -0.0}), plain);
    struct Case {
        double rate;
        bool keep;
        double semis;
        // The length is 22050 frames divided by the speed, so 1.5 gives 14700 and 3.0 gives 7350.
        // Speeds of 0 and -1 keep the region's length but must still differ from the plain copy.
        std::uint64_t frames;
    } cases[] = {{1.0, true, 3, 22050}, {2.0, false, 0, 11025}, {0.5, true, 0, 44100},
                 {1.5, true, 3, 14700}, {0.0, false, 0, 22050}, {-1.0, false, 0, 22050},
                 {3.0, false, 0, 7350}};
    for (const auto& c : cases) {
        const Bytes img = render(src, {0, 500, c.rate, c.keep, c.semis});
        EXPECT_EQ(frames_of(img, 1), c.frames) << c.rate << " " << c.semis;
        EXPECT_NE(img, plain) << c.rate << " " << c.semis;
    }
}

TEST(RenderRegion, StretchedOutputIsByteIdenticalForIdenticalInput) {
    Bytes data;
    for (int i = 0; i < 48000; ++i)
        for (int c = 0; c < 2; ++c)
            put16(data, static_cast<std::uint16_t>(
                            static_cast<std::int16_t>(12000 * std::sin(i * 0.03 * (c + 1)))));
    const Bytes src = wav(1, 2, 48000, 16, data);
    const RegionParams p{100, 900, 1.5, true, 3};
    const Bytes a = render(src, p, 48000);
    const Bytes b = render(src, p, 48000);
    EXPECT_EQ(frames_of(a, 2), 25600u);  // ceil(38400 / 1.5)
    EXPECT_EQ(a, b);
    // Not silence: the stretched tone carries its level through the middle.
    std::int32_t peak = 0;
    // Two channels are interleaved, so samples 2000 to 19999 cover frames 1000 to 9999 of 25600,
    // well clear of both ends. The input peaks at 12000/32768, about 0.37 of full scale, so a
    // quarter is a bound with some slack.
    for (std::uint64_t i = 2000; i < 20000; ++i) peak = std::max(peak, std::abs(sample24(a, i)));
    EXPECT_GT(peak, 8388607 / 4);
}

TEST(RenderRegion, ExtremeSpeedsNeitherOverflowNorAllocateTheirLength) {
    const Bytes src = one_second_mono();
    // A tiny speed asks for an output longer than a RIFF header can describe: refused before any buffer
    // of that size exists.
    auto slow = render_region_wav(src, 44100, {0, 1000, 1e-12, false, 0});
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().code, Code::riff_oversize);
    EXPECT_THAT(slow.error().message, HasSubstr("past the 4294967259-byte RIFF 32-bit limit"));
    // A huge finite speed keeps one frame (and a transposition the stretcher can take).
    for (bool keep : {false, true}) {
        // 44100 / 1e300 is far below one frame, so the length is raised to one: 44 header bytes
        // plus 3.
        auto fast = render_region_wav(src, 44100, {0, 1000, 1e300, keep, keep ? 1e6 : 0});
        ASSERT_TRUE(fast.ok()) << fast.error().message;
        EXPECT_EQ(fast->size(), 44u + 3u);
    }
    // Huge region bounds saturate instead of overflowing.
    EXPECT_EQ(frames_of(render(src, {-1e308, 1e308, 1.0, false, 0}), 1), 44100u);
}

TEST(RenderRegion, AZeroRateTrackIsUnreadableOnEveryPath) {
    // The rate is zero in the image header as well as in the argument, so neither source offers a
    // usable one.
    const Bytes src = wav(1, 1, 0, 16, s16({1, 2, 3, 4}));
    for (double rate : {1.0, 1.5}) {
        auto r = render_region_wav(src, 0, {0, 1000, rate, true, 3});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, Code::rate_unreadable);
    }
}

TEST(RenderRegion, FadesOnShortOutputs) {
    // Two frames: G = 1, both samples become 0; one frame: no fade.
    const Bytes two = wav(1, 1, 44100, 16, s16({20000, 20000}));
    const Bytes img = render(two, {0, 1000, 1.0, false, 0});
    ASSERT_EQ(frames_of(img, 1), 2u);
    EXPECT_EQ(sample24(img, 0), 0);
    EXPECT_EQ(sample24(img, 1), 0);
    const Bytes one = render(wav(1, 1, 44100, 16, s16({16384})), {0, 1000, 1.0, false, 0});
    // 16384/32768 is 0.5, and 0.5 * 8388607 + 0.5 is exactly 4194304, so the half rounds up.
    EXPECT_EQ(sample24(one, 0), 4194304);
}

TEST(WavSerialise, SamplesAreClampedRoundedAndWrittenLittleEndian) {
    struct Case {
        float x;
        // Full scale is 8388607 on both sides, so -1.0 becomes 0x800001 rather than 0x800000. NaN
        // becomes 0, and -2.5 steps round up to -2, stored as FE FF FF.
        std::uint8_t b0, b1, b2;
    } cases[] = {{1.0f, 0xFF, 0xFF, 0x7F},
                 {-1.0f, 0x01, 0x00, 0x80},
                 {1.5f, 0xFF, 0xFF, 0x7F},
                 {-7.0f, 0x01, 0x00, 0x80},
                 {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0},
                 {static_cast<float>(-2.5 / 8388607.0), 0xFE, 0xFF, 0xFF},
                 {0.0f, 0, 0, 0}};
    for (const auto& c : cases) {
        const auto img = internal::serialise_wav24({{c.x}}, 48000);
        ASSERT_EQ(img.size(), 47u);
        EXPECT_EQ(img[44], c.b0) << c.x;
        EXPECT_EQ(img[45], c.b1) << c.x;
        EXPECT_EQ(img[46], c.b2) << c.x;
    }
    const auto odd = internal::serialise_wav24({{0.0f}}, 48000);
    EXPECT_EQ(rd32(odd, 40), 3u);  // no pad byte after an odd data chunk
}

TEST(WavSerialise, HeaderLimits) {
    // The limit is 4294967295 - 36 = 4294967259 bytes, exactly 1431655753 mono frames of 3 bytes;
    // one frame more must fail.
    EXPECT_TRUE(internal::check_wav_limits(1431655753, 1, 48000).ok());  // 4294967259 bytes
    auto over = internal::check_wav_limits(1431655754, 1, 48000);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().code, Code::riff_oversize);
    EXPECT_EQ(over.error().message,
              "this region would be a 4294967262-byte WAV data chunk (1431655754 frames x 1 ch at 24-bit), "
              "past the "
              "4294967259-byte RIFF 32-bit limit; refusing to write a header that cannot describe the file");
    // The block size field has 16 bits: 21845 channels * 3 bytes is 65535 and fits, while 21846
    // gives 65538.
    EXPECT_TRUE(internal::check_wav_limits(1, 21845, 8000).ok());
    auto wide = internal::check_wav_limits(1, 21846, 8000);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().code, Code::header_overflow);
    EXPECT_EQ(wide.error().message,
              "WAV header fields overflow at 21846 channels x 8000 Hz; refusing to write");
    auto fast = internal::check_wav_limits(1, 2, 715827883);  // byte rate 2^32 + 2
    ASSERT_FALSE(fast.ok());
    EXPECT_EQ(fast.error().code, Code::header_overflow);
    // Both limits passed: the size is reported.
    auto both = internal::check_wav_limits(1u << 20, 30000, 48000);
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(both.error().code, Code::riff_oversize);
    // A quotient too large for 64 bits saturates at the maximum, which leaves the size check
    // something it can refuse.
    EXPECT_EQ(internal::stretched_length(22050, 1e-300), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace velmo::native_export
