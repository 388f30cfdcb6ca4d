// WAV header parse of the header window, and conversion of interleaved PCM frames to float.
//
// A file streams only when its header proves that every run of frames maps to one run of bytes: linear
// PCM or IEEE float, little-endian, interleaved, in a RIFF/WAVE container with a fixed block alignment.
// Both functions are pure: no state, no locks, no I/O; neither reads outside the bytes it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/layout.hpp"
#include "util/result.hpp"

namespace velmo::formats {

// Sample encoding of a streamable file.
enum class PcmFormat : std::uint8_t {
    S16 = 0,  // signed 16-bit little-endian
    S24 = 1,  // signed 24-bit little-endian, packed in 3 bytes
    S32 = 2,  // signed 32-bit little-endian
    F32 = 3,  // IEEE binary32 little-endian
    F64 = 4,  // IEEE binary64 little-endian
};

// 2, 3, 4, 4, 8.
std::uint32_t pcm_bytes_per_sample(PcmFormat f);
// 16, 24, 32, 32, 64.
std::uint32_t pcm_bits_per_sample(PcmFormat f);

// The most channels a source may have. Every segment and the analysis hold per-channel buffers, so a
// header claiming thousands of channels would exhaust memory long before it played.
inline constexpr std::uint64_t kMaxSourceChannels = 64;

// What the header parse proves about a streamable file.
struct WavStreamHeader {
    SourceLayout layout;            // declared by the fmt chunk
    std::uint64_t channels = 0;     // from the fmt chunk
    std::uint64_t data_offset = 0;  // file offset of the data chunk's body
    std::uint64_t data_len = 0;     // size of the data chunk's body as declared
    std::uint64_t frames = 0;       // data_len / block_align
    std::uint32_t rate = 0;         // Hz
    std::uint32_t block_align = 0;  // bytes per frame
    PcmFormat format = PcmFormat::S16;
};

// Why a header window does not stream. `too_many_channels` marks a source with more than
// kMaxSourceChannels channels: the load must end with `load_failed` (see source_channel_limit_error in
// commands.hpp) instead of falling back to the whole-file way. Every other refusal means "serve this
// file whole".
struct WavRefusal {
    std::string text;
    bool too_many_channels = false;
};

// Parses the header window. `served_len` is the file's total length as served, `declared_rate` the rate
// the sidecar declared for it. The probe never reports a frame count truncated to the window.
Result<WavStreamHeader, WavRefusal> parse_wav_header(std::span<const std::uint8_t> window,
                                                     std::uint64_t served_len, std::uint32_t declared_rate);

// Whole interleaved frames of the data chunk to one float vector per channel. 16- and 24-bit samples are
// scaled by 2^-15 and 2^-23, 32-bit integers by 2^-31 in double precision; floats pass as they are (NaN
// and infinities included); nothing is clamped. Errors: "zero channels", "byte length {n} is not whole
// frames ({b} B/frame)", "{n} channels is more than the 64 supported".
Result<std::vector<std::vector<float>>> convert_pcm_segment(std::span<const std::uint8_t> bytes,
                                                            PcmFormat format, std::uint64_t channels);

// Converts into caller-owned vectors (resized to channels x frames, reusing their storage).
Status convert_pcm_segment_into(std::span<const std::uint8_t> bytes, PcmFormat format, std::uint64_t channels,
                                std::vector<std::vector<float>>& out);

// The widest vector instructions the conversion uses: the processor's own unless narrowed to AVX2,
// so the tests and the core bench hold the path a machine without AVX-512 runs to the same samples
// and goals. Process-wide; returns the previous setting.
enum class PcmVectorWidth : std::uint8_t { Widest, Avx2 };
PcmVectorWidth set_pcm_vector_width(PcmVectorWidth width);

}  // namespace velmo::formats
