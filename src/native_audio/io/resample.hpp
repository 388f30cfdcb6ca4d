// Sample-rate conversion of whole per-channel buffers and of streamed segments.
//
// One set of converter settings serves every place a rate is converted: a band-limited sinc converter
// (high quality, passband to 0.95 of the lower Nyquist frequency, so the cutoff follows the ratio when
// downsampling), with the converter's delay removed so that output frame 0 lines up with input frame 0.
// Segments are fed in 1024-frame input blocks so that feeding stops once enough output exists; how
// the input is cut does not change the output. Never call these on the real-time thread.
#pragma once

#include <cstdint>
#include <vector>

#include "util/result.hpp"

namespace velmo::native_audio {

using ChannelBuffers = std::vector<std::vector<float>>;

// Frames of input per converter call where input is fed in blocks.
inline constexpr std::uint64_t kResampleInputBlock = 1024;
// Passband end as a fraction of the lower of the two Nyquist frequencies.
inline constexpr double kResamplePassbandEnd = 0.95;

// max(round(n x to / from), 1), rounded half away from zero and saturated; 0 when from is 0.
std::uint64_t resampled_length(std::uint64_t n, std::uint32_t from_rate, std::uint32_t to_rate);

// Converts every channel from `from_rate` to `to_rate`. Each returned channel holds
// resampled_length(n, from, to) frames, n being the first channel's frame count. Equal rates, no
// channel or an empty first channel return the input unchanged. Errors: "resample: invalid rate
// ({from} -> {to} Hz)", "resampler init failed: ...", "resample failed: ...", "resample flush failed: ...".
Result<ChannelBuffers> resample_channels(ChannelBuffers channels, std::uint32_t from_rate,
                                         std::uint32_t to_rate);

// Converts one streamed segment read with `pre` frames of context before it: the output is the
// segment's `out_frames` device-rate frames, the context's pre x to / from (integer division) frames
// dropped from the start and the rest cut or zero-padded. With equal rates the channels' frames
// [pre, pre + span) are taken and zero-padded to `out_frames`. Errors: "empty segment input",
// "resampler init failed: ...", "segment resample failed: ...", "segment resample flush failed: ...".
Result<ChannelBuffers> resample_segment(const ChannelBuffers& channels, std::uint64_t pre, std::uint64_t span,
                                        std::uint64_t out_frames, std::uint32_t from_rate,
                                        std::uint32_t to_rate);

}  // namespace velmo::native_audio
