/*
 * Checks sample-rate conversion against what the signal should be at the new rate: its length, the
 * place of an impulse, the samples of a sine and what is left above the new Nyquist limit. Inputs
 * are computed from formulas, so expected values can be computed the same way at the other rate.
 * Whole buffers go through resample_channels; resample_segment converts a slice with context
 * around it and has to agree with the whole conversion. Failures come back as text in the result,
 * so ok() is asserted before a value is read.
 */
#include "native_audio/io/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace na = velmo::native_audio;

namespace {

// Sample i is the value at time i / rate with phase zero at i = 0, so the same call with another
// rate gives the ideal converted signal.
std::vector<float> sine(double freq, std::uint32_t rate, std::size_t frames, double amp = 0.5) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i)
        v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
    return v;
}

// Compares magnitudes, so a negative peak counts too. The strict comparison keeps the first of
// equal peaks, and an empty vector gives 0.
std::size_t argmax_abs(const std::vector<float>& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
    return best;
}

}  // namespace

// The length is in x to / from, rounded: 441 x 48000 / 44100 = 480. Three frames from 48000 to
// 8000 Hz make 0.5 of a frame and come out as 1.
TEST(Resample, OutputLengthFollowsTheRatioAndIsNeverZero) {
    struct Case {
        std::uint32_t from, to;
        std::size_t in, out;
    } cases[] = {
        {44100, 48000, 44100, 48000}, {44100, 48000, 441, 480}, {44100, 48000, 1, 1}, {48000, 8000, 3, 1},
        {48000, 44100, 48000, 44100}, {96000, 48000, 5, 3},  // 2.5 rounds away from zero
    };
    for (const auto& c : cases) {
        na::ChannelBuffers in{std::vector<float>(c.in, 0.25f), std::vector<float>(c.in, -0.25f)};
        auto r = na::resample_channels(std::move(in), c.from, c.to);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].size(), c.out) << c.from << "->" << c.to << " of " << c.in;
        EXPECT_EQ((*r)[1].size(), c.out);
    }
}

// Equal rates, no channels and an empty first channel are successes that hand the input back
// unchanged; a zero rate on either side is an error.
TEST(Resample, UntouchedInputsAndInvalidRates) {
    na::ChannelBuffers same{{1.f, 2.f, 3.f}};
    auto r = na::resample_channels(same, 48000, 48000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, same);
    auto none = na::resample_channels({}, 44100, 48000);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // The second channel holds a sample, yet the empty first one is enough for the buffers to come
    // back as they were.
    na::ChannelBuffers empty_first{{}, {1.f}};
    auto e = na::resample_channels(empty_first, 44100, 48000);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(*e, empty_first);

    auto zero_from = na::resample_channels({{1.f, 2.f}}, 0, 48000);
    ASSERT_FALSE(zero_from.ok());
    EXPECT_EQ(zero_from.error(), "resample: invalid rate (0 -> 48000 Hz)");
    auto zero_to = na::resample_channels({{1.f, 2.f}}, 44100, 0);
    ASSERT_FALSE(zero_to.ok());
    EXPECT_EQ(zero_to.error(), "resample: invalid rate (44100 -> 0 Hz)");
}

// An impulse must come out where its time says: the converter's delay is removed.
TEST(Resample, ImpulseStaysAlignedBothWays) {
    // Each position must lie below from / 2, the length of the impulse buffer. The row at 0 checks
    // that removing the delay does not cut off the very first frame.
    struct Case {
        std::uint32_t from, to;
        std::size_t at;
    } cases[] = {{44100, 48000, 1000},
                 {48000, 44100, 1000},
                 {22050, 48000, 3000},
                 {96000, 48000, 7777},
                 {44100, 48000, 0}};
    for (const auto& c : cases) {
        std::vector<float> imp(c.from / 2, 0.0f);
        imp[c.at] = 1.0f;
        auto r = na::resample_channels({imp}, c.from, c.to);
        ASSERT_TRUE(r.ok()) << r.error();
        // Usually falls between two frames: 1000 x 48000 / 44100 = 1088.4, so a peak at 1088 or
        // 1089 passes.
        const double expect = static_cast<double>(c.at) * c.to / c.from;
        EXPECT_NEAR(static_cast<double>(argmax_abs((*r)[0])), expect, 1.0) << c.from << "->" << c.to;
    }
}

// A sine keeps its frequency, amplitude and phase: the output matches the ideal sine at the new rate.
TEST(Resample, SineMatchesTheIdealSignalAtTheNewRate) {
    const std::uint32_t from = 44100, to = 48000;
    // The rate also serves as the frame count, giving one second of each tone. Different tones per
    // channel make swapped or mixed channels visible.
    auto r = na::resample_channels({sine(1000.0, from, from), sine(5000.0, from, from)}, from, to);
    ASSERT_TRUE(r.ok()) << r.error();
    for (int c = 0; c < 2; ++c) {
        const double f = c == 0 ? 1000.0 : 5000.0;
        auto ideal = sine(f, to, to);
        double worst = 0;
        // The edges see the converter's ramp from and into silence; the middle must be exact.
        for (std::size_t i = 2000; i + 2000 < to; ++i)
            worst = std::max(worst, std::fabs(double((*r)[c][i]) - ideal[i]));
        // One frame of misalignment would already give an error of about 0.065 on the 1000 Hz
        // tone, far above this bound.
        EXPECT_LT(worst, 1e-3) << "channel " << c;
    }
}

// Without filtering, the tone would fold to 22050 - 20000 = 2050 Hz and keep its amplitude of 0.5.
TEST(Resample, DownsamplingRemovesWhatLiesAboveTheNewNyquist) {
    // 20 kHz at 48 kHz has no place at 22.05 kHz (Nyquist 11.025 kHz): it must be filtered, not aliased.
    auto r = na::resample_channels({sine(20000.0, 48000, 48000)}, 48000, 22050);
    ASSERT_TRUE(r.ok()) << r.error();
    double peak = 0;
    // Adding 2000 to i avoids subtracting from an unsigned size, which would wrap if the output
    // were shorter than that.
    for (std::size_t i = 2000; i + 2000 < (*r)[0].size(); ++i)
        peak = std::max(peak, std::fabs(double((*r)[0][i])));
    EXPECT_LT(peak, 1e-3);
}

TEST(Resample, SegmentWithContextEqualsTheMatchingPartOfTheWholeConversion) {
    const std::uint32_t from = 44100, to = 48000;
    auto whole_in = sine(440.0, from, from * 2);
    auto whole = na::resample_channels({whole_in}, from, to);
    ASSERT_TRUE(whole.ok());
    // Segment of 33075 source frames starting at source frame 33075, with 588 frames of context each side.
    const std::uint64_t first = 33075, span = 33075, pad = 588, out = 36000;
    // Holds 588 + 33075 + 588 = 34251 frames; the context gives the filter real neighbours at both
    // edges instead of silence.
    na::ChannelBuffers seg{
        std::vector<float>(whole_in.begin() + (first - pad), whole_in.begin() + (first + span + pad))};
    auto r = na::resample_segment(seg, pad, span, out, from, to);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ((*r)[0].size(), out);
    // Source frame 33075 lands at 33075 x 48000 / 44100 = 36000. The span has the same length,
    // which is why out is 36000 too.
    const std::uint64_t out_first = 36000;
    double worst = 0;
    // pre_out = 588 x 48000 / 44100 = 640 exactly, so the segment lines up with the whole conversion.
    for (std::uint64_t i = 0; i + 200 < out; ++i)
        worst = std::max(worst, std::fabs(double((*r)[0][i]) - (*whole)[0][out_first + i]));
    EXPECT_LT(worst, 2e-3);
}

// At equal rates the two context frames are skipped, the span of three is copied and zeros fill
// the output up to five. The trailing 9 is context and must not show up in that padding.
TEST(Resample, SegmentAtEqualRatesAndErrors) {
    na::ChannelBuffers seg{{9.f, 9.f, 1.f, 2.f, 3.f, 9.f}};
    auto r = na::resample_segment(seg, 2, 3, 5, 48000, 48000);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0], (std::vector<float>{1.f, 2.f, 3.f, 0.f, 0.f}));
    // Having no channels is an error here, whereas resample_channels returns an empty result for
    // it.
    auto e = na::resample_segment({}, 0, 0, 10, 44100, 48000);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "empty segment input");
}
