/*
 * Checks the way from a source speaker layout to mixed samples. A voice plan picks the output pair
 * and the number of voices for a device, the matrix builders turn layouts or bare channel counts
 * into gains, and the last test runs samples through such a matrix. Expected matrices are written
 * by hand with one row per output and one column per input, and compared with ==, so gains must
 * match to the last bit. The tests share constants only and can run in any order.
 */
#include "native_audio/core/downmix.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmo::native_audio {
namespace {

using S = formats::Speaker;
// Marks a device channel that has no speaker position. A surround plan gives such a channel no
// voice, so it stays silent.
constexpr S U = S::Unpositioned;
constexpr float H = kMixHalfPower;

// Builds an expected matrix from its rows. The width comes from the first row, so the other rows
// must not be longer, while a shorter one leaves zeros at its end. An empty list gives a 0 by 0
// matrix and cannot express a matrix that has columns but no rows.
MixMatrix rows(std::vector<std::vector<float>> r) {
    MixMatrix m = MixMatrix::zero(r.size(), r.empty() ? 0 : r[0].size());
    for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t c = 0; c < r[i].size(); ++c) m.at(i, c) = r[i][c];
    return m;
}

// The order inside a layout is the channel index, and so the row or column in the matrices below:
// in k51, BL is 4 and BR is 5, and k71 appends SL and SR as 6 and 7.
const formats::SpeakerLayout kStereo{S::FL, S::FR};
const formats::SpeakerLayout k51{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR};
const formats::SpeakerLayout k71{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR};
const std::vector<S> kSrc51 = {S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR};

// Squaring the rounded half-power gain in float does not give exactly 0.5, so writing 0.5f for the
// fold would break the exact matrix comparisons.
TEST(MixConstants, CentreFoldIsTheFloatSquareOfHalfPower) {
    EXPECT_EQ(kMixCentreFold, kMixHalfPower * kMixHalfPower);
    EXPECT_NE(kMixCentreFold, 0.5f);
}

// An expected plan reads as pair, voice width, surround flag. Surround needs the preference and a
// usable layout as long as the device's channel count. Otherwise the plan has two voices on the
// preferred pair, or on {0, 1} if that pair is unusable.
TEST(VoicePlan, ByDeviceAndPreference) {
    // With FL at both 0 and 1 the layout names no unique left channel, so it is not used and the
    // preferred pair {2, 3} stands.
    formats::SpeakerLayout fl_twice{S::FL, S::FL, S::FR, S::FC};
    struct Case {
        const char* name;
        DeviceLayout device;
        bool pref;
        StereoPair preferred;
        std::size_t channels;
        VoicePlan expect;
    };
    // In {FC, FR, FL, U}, FL is at 2 and FR at 1, so the pair becomes {2, 1} whatever was
    // preferred, and the three positioned channels give width 3. The lone BL case shows that
    // surround can be true with a width of just 2. In {4, 6} on six channels, 6 is one past the
    // last index.
    const Case cases[] = {
        {"initial state", std::nullopt, false, {0, 1}, 2, {{0, 1}, 2, false}},
        {"5.1 with surround on", k51, true, {0, 1}, 6, {{0, 1}, 6, true}},
        {"5.1 with surround off keeps the preferred pair", k51, false, {2, 3}, 6, {{2, 3}, 2, false}},
        {"preferred pair out of range", k51, false, {4, 6}, 6, {{0, 1}, 2, false}},
        {"preferred pair not distinct", std::nullopt, false, {1, 1}, 2, {{0, 1}, 2, false}},
        {"FL twice", fl_twice, true, {2, 3}, 4, {{2, 3}, 2, false}},
        {"layout length differs from the device", k51, true, {0, 1}, 8, {{0, 1}, 2, false}},
        {"pair from the layout",
         formats::SpeakerLayout{S::FC, S::FR, S::FL, U},
         true,
         {0, 3},
         4,
         {{2, 1}, 3, true}},
        {"lone BL is not a voice",
         formats::SpeakerLayout{S::FL, S::FR, S::BL},
         true,
         {0, 1},
         3,
         {{0, 1}, 2, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(output_voice_plan(c.device, c.pref, c.preferred, c.channels), c.expect);
    }
}

// An empty result means that no fold by position applies. mix_matrix then works by channel count,
// as its refused case below shows.
TEST(StereoFold, ByLayout) {
    // Columns follow kSrc51: the left output takes FL at 1, FC at H, LFE at kMixLfe and BL at H,
    // and the right output mirrors it.
    const MixMatrix fold51 = rows({{1, 0, H, kMixLfe, H, 0}, {0, 1, H, kMixLfe, 0, H}});
    const MixMatrix count6 = rows({{1, 0, H, 0, H, 0}, {0, 1, H, 0, 0, H}});
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::declared(kSrc51), 6), fold51);
    // Without a mask the default 6-channel layout gives the same fold.
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::absent(), 6), fold51);
    // Refused has no fold; the count-based 6-channel fold leaves the LFE out.
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::refused(), 6), std::nullopt);
    EXPECT_EQ(downmix_matrix(6, 2), count6);
    // Quad sources fold by count.
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::declared({S::FL, S::FR, S::BL, S::BR}), 4),
              std::nullopt);
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::declared({S::FL, S::FR, S::SL, S::SR}), 4),
              std::nullopt);
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::absent(), 4), std::nullopt);
    // Each output averages the front and back channel of its side, so two full-scale inputs sum to
    // 0.5 + 0.5 = 1.
    EXPECT_EQ(downmix_matrix(4, 2), rows({{0.5f, 0, 0.5f, 0}, {0, 0.5f, 0, 0.5f}}));
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::absent(), 2), std::nullopt);
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::declared(kSrc51), 5),
              std::nullopt);  // length differs
    EXPECT_EQ(stereo_fold_matrix(formats::SourceLayout::absent(), 9), std::nullopt);
}

TEST(PositionMatrix, SurroundPlacementAndFolds) {
    struct Case {
        const char* name;
        std::vector<S> source;
        formats::SpeakerLayout device;
        MixMatrix expect;
    };
    // FLC splits at H between FL and FC. Without an FC on the device, that half folds on into both
    // fronts at H * H, so FL gets H + kMixCentreFold, about 1.21, and FR about 0.5. A lone SR
    // moves to BR at full gain, while back and side sources that share a device channel are each
    // scaled by H. A device that lacks FR gets an all-zero matrix, even for the FL it has.
    const Case cases[] = {
        // 7.1 on a 5.1 device: BL and SL share the device BL.
        {"7.1 on 5.1", k71, k51,
         rows({{1, 0, 0, 0, 0, 0, 0, 0},
               {0, 1, 0, 0, 0, 0, 0, 0},
               {0, 0, 1, 0, 0, 0, 0, 0},
               {0, 0, 0, 1, 0, 0, 0, 0},
               {0, 0, 0, 0, H, 0, H, 0},
               {0, 0, 0, 0, 0, H, 0, H}})},
        {"7.1 on 7.1", k71, k71,
         rows({{1, 0, 0, 0, 0, 0, 0, 0},
               {0, 1, 0, 0, 0, 0, 0, 0},
               {0, 0, 1, 0, 0, 0, 0, 0},
               {0, 0, 0, 1, 0, 0, 0, 0},
               {0, 0, 0, 0, 1, 0, 0, 0},
               {0, 0, 0, 0, 0, 1, 0, 0},
               {0, 0, 0, 0, 0, 0, 1, 0},
               {0, 0, 0, 0, 0, 0, 0, 1}})},
        {"FLC without FC",
         {S::FLC, S::FRC},
         kStereo,
         rows({{H + kMixCentreFold, kMixCentreFold}, {kMixCentreFold, H + kMixCentreFold}})},
        {"FLC with FC", {S::FLC}, formats::SpeakerLayout{S::FL, S::FR, S::FC}, rows({{H}, {0}, {H}})},
        {"BC on 5.1", {S::BC}, k51, rows({{0}, {0}, {0}, {0}, {H}, {H}})},
        {"BC on stereo", {S::BC}, kStereo, rows({{H}, {H}})},
        {"LFE on a device with one", {S::LFE}, k51, rows({{0}, {0}, {0}, {1}, {0}, {0}})},
        {"side source on a back device",
         {S::SR},
         formats::SpeakerLayout{S::FL, S::FR, S::BL, S::BR},
         rows({{0}, {0}, {0}, {1}})},
        {"device without FR", {S::FL, S::FR}, formats::SpeakerLayout{S::FL, S::FC}, rows({{0, 0}, {0, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(position_mix_matrix(c.source, c.device), c.expect);
    }
}

// The arguments are source channels, then outputs. Inputs without a place are dropped, as the
// third of three is here, and outputs without a source stay silent.
TEST(DownmixMatrix, ByCount) {
    EXPECT_EQ(downmix_matrix(1, 2), rows({{1}, {1}}));
    EXPECT_EQ(downmix_matrix(1, 1), rows({{1}}));
    EXPECT_EQ(downmix_matrix(2, 1), rows({{0.5f, 0.5f}}));
    EXPECT_EQ(downmix_matrix(2, 4), rows({{1, 0}, {0, 1}, {0, 0}, {0, 0}}));
    EXPECT_EQ(downmix_matrix(4, 1), rows({{0.25f, 0.25f, 0.25f, 0.25f}}));
    EXPECT_EQ(downmix_matrix(6, 1), rows({{H, H, 1, 0, 0.5f, 0.5f}}));
    EXPECT_EQ(downmix_matrix(3, 2), rows({{1, 0, 0}, {0, 1, 0}}));
    // Zero outputs still keep the three input columns, which rows() cannot build.
    EXPECT_EQ(downmix_matrix(3, 0), MixMatrix::zero(0, 3));
    EXPECT_EQ(routed_downmix_matrix(1, 4, {2, 3}), rows({{0}, {0}, {1}, {1}}));
    // The pair says which output takes the left and which the right signal, so {1, 0} swaps them.
    // A pair that names one channel twice falls back to {0, 1}, as in the voice plan.
    EXPECT_EQ(routed_downmix_matrix(2, 2, {1, 0}), rows({{0, 1}, {1, 0}}));
    EXPECT_EQ(routed_downmix_matrix(2, 2, {1, 1}), rows({{1, 0}, {0, 1}}));
}

TEST(MixMatrix, DirectMatrixCases) {
    const VoicePlan stereo_plan{{0, 1}, 2, false};
    // 5.1 source on a stereo device folds by position.
    EXPECT_EQ(mix_matrix(formats::SourceLayout::declared(kSrc51), 6, kStereo, 2, stereo_plan),
              rows({{1, 0, H, kMixLfe, H, 0}, {0, 1, H, kMixLfe, 0, H}}));
    // On a 5.1 device with surround the source keeps its positions.
    const VoicePlan surround = output_voice_plan(k51, true, {0, 1}, 6);
    // Six channels without a mask are read in the kSrc51 order, so both builders must agree.
    const MixMatrix direct = mix_matrix(formats::SourceLayout::absent(), 6, k51, 6, surround);
    EXPECT_EQ(direct, position_mix_matrix(kSrc51, k51));
    // Without surround the fold lands on the pair.
    EXPECT_EQ(mix_matrix(formats::SourceLayout::declared(kSrc51), 6, k51, 6, VoicePlan{{4, 5}, 2, false}),
              rows({{0, 0, 0, 0, 0, 0},
                    {0, 0, 0, 0, 0, 0},
                    {0, 0, 0, 0, 0, 0},
                    {0, 0, 0, 0, 0, 0},
                    {1, 0, H, kMixLfe, H, 0},
                    {0, 1, H, kMixLfe, 0, H}}));
    // A stereo source never gets resolved positions, even on a surround device.
    EXPECT_EQ(mix_matrix(formats::SourceLayout::absent(), 2, k51, 6, surround),
              routed_downmix_matrix(2, 6, {0, 1}));
    // A surround device of two positioned channels resolves nothing either.
    const formats::SpeakerLayout two_pos{S::FL, S::FR, U, U};
    EXPECT_EQ(resolve_source_layout(formats::SourceLayout::absent(), 6, two_pos, 4, true), std::nullopt);
    // Refused folds by count.
    EXPECT_EQ(mix_matrix(formats::SourceLayout::refused(), 6, kStereo, 2, stereo_plan), downmix_matrix(6, 2));
    // A mono device takes the count-based mono fold.
    EXPECT_EQ(mix_matrix(formats::SourceLayout::absent(), 2, std::nullopt, 1, stereo_plan),
              rows({{0.5f, 0.5f}}));
}

// The plan splits the mix in two: voice maps source channels to voices, and route maps voices to
// device channels. A device channel's gains are the product of route and voice.
TEST(ChannelPlan, SurroundStereoAndMono) {
    // Surround 5.1 device, 5.1 source: voices are the six channels, routed one to one.
    const VoicePlan surround = output_voice_plan(k51, true, {0, 1}, 6);
    auto p = resolve_channel_plan(formats::SourceLayout::absent(), 6, k51, 6, surround);
    EXPECT_EQ(p.voice, position_mix_matrix(kSrc51, k51));
    MixMatrix identity = MixMatrix::zero(6, 6);
    for (std::size_t i = 0; i < 6; ++i) identity.at(i, i) = 1;
    EXPECT_EQ(p.route, identity);

    // Surround device with an unpositioned channel, stereo source: the fold feeds the pair's voices only.
    const formats::SpeakerLayout dev{S::FL, S::FR, U, S::FC};
    // Channels 0, 1 and 3 have positions and become voices 0, 1 and 2, so voice and channel
    // numbers differ after the gap.
    const VoicePlan plan3 = output_voice_plan(dev, true, {0, 1}, 4);
    ASSERT_TRUE(plan3.surround);
    ASSERT_EQ(plan3.voice_width, 3u);
    auto p3 = resolve_channel_plan(formats::SourceLayout::absent(), 2, dev, 4, plan3);
    EXPECT_EQ(p3.voice, rows({{1, 0}, {0, 1}, {0, 0}}));
    // Row 2 is the unpositioned channel and takes nothing, and row 3 takes voice 2.
    EXPECT_EQ(p3.route, rows({{1, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 1}}));

    // Stereo plan on a 4-channel device routed to the pair.
    auto ps = resolve_channel_plan(formats::SourceLayout::declared(kSrc51), 6, std::nullopt, 4,
                                   VoicePlan{{2, 3}, 2, false});
    // The fold does not depend on the pair, which shows up only in the route, in rows 2 and 3.
    EXPECT_EQ(ps.voice, rows({{1, 0, H, kMixLfe, H, 0}, {0, 1, H, kMixLfe, 0, H}}));
    EXPECT_EQ(ps.route, rows({{0, 0}, {0, 0}, {1, 0}, {0, 1}}));

    // Mono device: voice 1 is silent and the route takes voice 0 only.
    auto pm = resolve_channel_plan(formats::SourceLayout::absent(), 2, std::nullopt, 1, VoicePlan{});
    EXPECT_EQ(pm.voice, rows({{0.5f, 0.5f}, {0, 0}}));
    EXPECT_EQ(pm.route, rows({{1, 0}}));
}

// Zero times NaN is NaN, so the mixer has to skip zero gains instead of multiplying by them.
TEST(ApplyMix, ZeroCoefficientsKeepUnusedNaNOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 6-channel count fold: the LFE column is zero, so a NaN there never reaches the outputs.
    const MixMatrix m = downmix_matrix(6, 2);
    const float frame[6] = {0.5f, -0.5f, 0.25f, nan, 0.125f, -0.125f};
    float out[2];
    apply_mix_frame(m, frame, out);
    EXPECT_FLOAT_EQ(out[0], 0.5f + H * 0.25f + H * 0.125f);
    EXPECT_FLOAT_EQ(out[1], -0.5f + H * 0.25f - H * 0.125f);

    std::vector<std::vector<float>> in(6, std::vector<float>(3));
    // Frame f is the test frame times f + 1, so a mix that reads the wrong frame gives a different
    // result.
    for (std::size_t c = 0; c < 6; ++c)
        for (std::size_t f = 0; f < 3; ++f) in[c][f] = frame[c] * static_cast<float>(f + 1);
    const float* ip[6];
    for (std::size_t c = 0; c < 6; ++c) ip[c] = in[c].data();
    // The 99 would show up in the sums if the planar mix added to its outputs instead of
    // overwriting them.
    std::vector<float> l(3, 99.0f), r(3, 99.0f);
    float* op[2] = {l.data(), r.data()};
    apply_mix_planar(m, ip, op, 3);
    // The planar mix must equal the single-frame mix bit for bit, so both have to add the terms in
    // the same order.
    for (std::size_t f = 0; f < 3; ++f) {
        float single[6], expect[2];
        for (std::size_t c = 0; c < 6; ++c) single[c] = in[c][f];
        apply_mix_frame(m, single, expect);
        EXPECT_EQ(l[f], expect[0]);
        EXPECT_EQ(r[f], expect[1]);
        EXPECT_FALSE(std::isnan(l[f]));
    }
}

}  // namespace
}  // namespace velmo::native_audio
