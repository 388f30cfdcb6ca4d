// Region render: decode the served file, cut the region, stretch or transpose it when its speed or pitch
// is not neutral, fade both ends and serialise a 24-bit PCM WAV image (44-byte header, nothing else).
// Pure and CPU-bound: no files, no connections, no records; run it off the runtime's worker threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "native_export/error.hpp"
#include "util/result.hpp"

namespace velmo::native_export {

struct RegionParams {
    double start_ms = 0.0;
    double end_ms = 0.0;
    double rate = 1.0;  // playback speed; 1 is unchanged
    bool preserve_pitch = false;
    double pitch_semitones = 0.0;  // used only when preserve_pitch
};

// The largest data chunk a RIFF header can describe: 2^32 - 1 - 36.
inline constexpr std::uint64_t kMaxWavDataBytes = 4294967259ull;

Result<std::vector<std::uint8_t>, NativeExportError> render_region_wav(std::span<const std::uint8_t> served,
                                                                       std::uint32_t declared_rate,
                                                                       const RegionParams& params);

namespace internal {

// Frames kept after the stretch: ceil(frames / rate) for a positive speed (saturating), else frames;
// at least 1.
std::uint64_t stretched_length(std::uint64_t frames, double rate);

// The size limits of the WAV header for `frames` frames of `channels` channels at `rate` Hz, checked
// before anything of that size is allocated.
Result<Unit, NativeExportError> check_wav_limits(std::uint64_t frames, std::uint64_t channels,
                                                 std::uint32_t rate);

// The 44-byte header and the samples, clamped to -1..1 and written as floor(a x 8388607 + 0.5).
std::vector<std::uint8_t> serialise_wav24(const std::vector<std::vector<float>>& channels,
                                          std::uint32_t rate);

}  // namespace internal
}  // namespace velmo::native_export
