// How the channels of a source reach the channels of the output device: the voice plan of a device
// configuration, the direct source-to-device matrix and the two-stage channel plan (source to voices,
// voices to device) of the time-stretch path.
//
// Building is pure and runs off the real-time thread; applying a matrix (apply_mix_*) is real-time safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/layout.hpp"

namespace velmo::native_audio {

// Matrix constants, each the 32-bit float nearest to the decimal.
inline constexpr float kMixUnity = 1.0f;
inline constexpr float kMixHalfPower = 0.70710677f;   // one position shared by two outputs
inline constexpr float kMixLfe = 0.31623f;            // LFE folded into front left and right
inline constexpr float kMixCentreFold = 0.49999997f;  // 0.70710677f * 0.70710677f in float, not 0.5
inline constexpr float kMixHalf = 0.5f;
inline constexpr float kMixQuarter = 0.25f;

// One row per output channel, one coefficient per input channel, stored row-major.
struct MixMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> coeffs;  // rows x cols

    static MixMatrix zero(std::size_t rows, std::size_t cols) {
        return {rows, cols, std::vector<float>(rows * cols)};
    }
    float at(std::size_t r, std::size_t c) const { return coeffs[r * cols + c]; }
    float& at(std::size_t r, std::size_t c) { return coeffs[r * cols + c]; }
    std::span<const float> row(std::size_t r) const { return {coeffs.data() + r * cols, cols}; }
    bool operator==(const MixMatrix&) const = default;
};

// Device channel indices of the stereo pair, left then right.
struct StereoPair {
    std::size_t left = 0;
    std::size_t right = 1;
    bool operator==(const StereoPair&) const = default;
};

// The output plan of one device configuration.
struct VoicePlan {
    StereoPair stereo_pair;
    std::size_t voice_width = 2;  // voices the engine renders
    bool surround = false;        // surround monitoring in force
    bool operator==(const VoicePlan&) const = default;
};

// Source to voices (voice_width rows x source columns), then voices to device (device rows x voices).
struct ChannelPlan {
    MixMatrix voice;
    MixMatrix route;
};

using DeviceLayout = std::optional<formats::SpeakerLayout>;

VoicePlan output_voice_plan(const DeviceLayout& device, bool surround_preference, StereoPair preferred,
                            std::size_t device_channels);
StereoPair pick_stereo_pair(const DeviceLayout& device, bool use_layout, StereoPair preferred,
                            std::size_t device_channels);

// Source positions against device codes: device rows x source columns; zero when the device lacks FL or FR.
MixMatrix position_mix_matrix(std::span<const formats::Speaker> source,
                              std::span<const formats::Speaker> device);
// Count-based folds: `outputs` rows x `inputs` columns (only rows 0 and 1 are ever filled).
MixMatrix downmix_matrix(std::size_t inputs, std::size_t outputs);
// downmix_matrix with rows 0 and 1 moved onto the pair when it names two distinct channels below outputs.
MixMatrix routed_downmix_matrix(std::size_t inputs, std::size_t outputs, StereoPair pair);
// The position-based stereo fold of a surround source (two rows); none for 2 channels or fewer, for
// Refused and unknown layouts, and for quad sources (FL FR BL BR / FL FR SL SR), which fold by count.
std::optional<MixMatrix> stereo_fold_matrix(const formats::SourceLayout& layout, std::size_t source_channels);
// Source positions for surround monitoring; none unless surround is on, the device layout is usable and
// not plain stereo, and the source has more than 2 channels.
std::optional<std::vector<formats::Speaker>> resolve_source_layout(const formats::SourceLayout& layout,
                                                                   std::size_t source_channels,
                                                                   const DeviceLayout& device,
                                                                   std::size_t device_channels,
                                                                   bool surround);
// The direct matrix: device rows x source columns.
MixMatrix mix_matrix(const formats::SourceLayout& layout, std::size_t source_channels,
                     const DeviceLayout& device, std::size_t device_channels, const VoicePlan& plan);
ChannelPlan resolve_channel_plan(const formats::SourceLayout& layout, std::size_t source_channels,
                                 const DeviceLayout& device, std::size_t device_channels,
                                 const VoicePlan& plan);

// Applies the matrix to one frame: out[r] = sum over c of m[r][c] x in[c], skipping coefficients equal to
// 0.0 so that an unused input (NaN included) never reaches an output. `in` holds cols, `out` rows values.
void apply_mix_frame(const MixMatrix& m, const float* in, float* out);
// The same over `frames` frames of planar buffers: in[c][f] for c < cols, out[r][f] for r < rows.
void apply_mix_planar(const MixMatrix& m, const float* const* in, float* const* out, std::size_t frames);

}  // namespace velmo::native_audio
