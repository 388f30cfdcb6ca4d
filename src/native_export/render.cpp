#include "native_export/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <rubberband/RubberBandStretcher.h>

#include "formats/decode.hpp"

namespace velmo::native_export {
namespace {

using RubberBand::RubberBandStretcher;
using Channels = std::vector<std::vector<float>>;

constexpr double kTwoTo64 = 18446744073709551616.0;

// A frame position as an unsigned index: negative and not-a-number give 0, larger values saturate.
std::uint64_t to_frame(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// The offline stretcher gives the whole output its exact length and removes its own delay. The options
// match the monitoring stretcher's engine, so an export sounds like what was auditioned; formants move
// with the pitch, as they do there.
constexpr RubberBandStretcher::Options kOfflineOptions =
    RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionEngineFiner |
    RubberBandStretcher::OptionWindowShort | RubberBandStretcher::OptionChannelsTogether |
    RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionFormantShifted;
constexpr std::size_t kStretchChunk = 8192;
// Silence fed after the cut at most, at a ratio of 1 or above: many times what the stretcher holds back.
constexpr std::uint64_t kMaxFlushFrames = std::uint64_t{1} << 20;

// Where the stretcher works: past a transposition of four octaves, or a slow-down whose product with
// the pitch scale passes a few thousand, it divides by zero or writes out of bounds, and past a
// speed-up of a few hundred it gives back fewer frames than asked for. Transpositions are held to
// +-4 octaves, and changes of length past 64x either way run as several stages.
constexpr double kMaxPitchScale = 16.0;
constexpr double kMaxStageRatio = 64.0;

// The stretcher's own notes (buffer growth at extreme ratios) are not for the user's console.
struct QuietLog : RubberBandStretcher::Logger {
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

// Feeds the whole cut through the stretcher and keeps its first `kept` output frames. The stretcher is
// given input only as it asks for it (getSamplesRequired) and drained after every call, so its output
// buffer never overflows; past the cut it is fed silence until it has handed back the whole length,
// then told that the input is over and drained until it says so (available() == -1). Fewer frames
// than `kept` is a failure, never padded with silence.
Result<Channels, NativeExportError> stretch_stage(const Channels& cut, std::uint32_t rate_hz,
                                                  double time_ratio, double pitch_scale, std::uint64_t kept) {
    const std::size_t n = cut.size();
    const std::size_t frames = cut[0].size();
    RubberBandStretcher rb(rate_hz, n, std::make_shared<QuietLog>(), kOfflineOptions, time_ratio,
                           pitch_scale);
    rb.setExpectedInputDuration(frames);
    rb.setMaxProcessSize(kStretchChunk);

    std::vector<const float*> in(n);
    for (std::size_t off = 0; off < frames; off += kStretchChunk) {
        const std::size_t len = std::min(kStretchChunk, frames - off);
        for (std::size_t c = 0; c < n; ++c) in[c] = cut[c].data() + off;
        rb.study(in.data(), len, off + len == frames);
    }

    Channels out(n, std::vector<float>(static_cast<std::size_t>(kept)));
    std::vector<std::vector<float>> scratch(n, std::vector<float>(kStretchChunk));
    std::vector<float*> scratch_ptrs(n);
    for (std::size_t c = 0; c < n; ++c) scratch_ptrs[c] = scratch[c].data();
    std::uint64_t written = 0;
    // Retrieves what is there; -1 once the stretcher has given everything.
    auto drain = [&]() -> int {
        int avail = rb.available();
        for (; avail > 0; avail = rb.available()) {
            const std::size_t got =
                rb.retrieve(scratch_ptrs.data(), std::min<std::size_t>(avail, kStretchChunk));
            if (got == 0) break;
            const std::uint64_t take = std::min<std::uint64_t>(got, kept - written);
            for (std::size_t c = 0; c < n; ++c) std::copy_n(scratch[c].data(), take, out[c].data() + written);
            written += take;
        }
        return avail;
    };
    auto next_len = [&](std::size_t left) {
        return std::min({std::max<std::size_t>(rb.getSamplesRequired(), 1), kStretchChunk, left});
    };

    std::size_t off = 0;
    while (off < frames) {
        const std::size_t len = next_len(frames - off);
        for (std::size_t c = 0; c < n; ++c) in[c] = cut[c].data() + off;
        rb.process(in.data(), len, false);
        off += len;
        drain();
    }
    // The stretcher holds back up to a window of input; silence after the cut pushes it out. Bounded,
    // so that a stretcher that stops giving output cannot keep the render going.
    const std::vector<float> silence(kStretchChunk, 0.0f);
    for (std::size_t c = 0; c < n; ++c) in[c] = silence.data();
    // A speed-up holds back proportionally more input.
    const auto budget =
        static_cast<std::uint64_t>(static_cast<double>(kMaxFlushFrames) / std::min(time_ratio, 1.0));
    std::uint64_t fed = 0;
    while (written < kept && fed < budget) {
        const std::size_t len = next_len(kStretchChunk);
        rb.process(in.data(), len, false);
        fed += len;
        drain();
    }
    rb.process(in.data(), 0, true);
    // After the final call nothing is left to compute: 0 with nothing to retrieve means the end.
    for (int idle = 0; drain() == 0 && idle < 64; ++idle) {
    }
    if (written < kept)
        return Err<NativeExportError>{NativeExportError{
            NativeExportCode::render_task_failed,
            fmt::format(
                "render task failed: the stretcher gave back {} of the {} frames of this region; refusing to "
                "write an export with a silent end",
                written, kept)}};
    return out;
}

Result<Channels, NativeExportError> stretch(Channels cut, std::uint32_t rate_hz, double pitch_scale,
                                            std::uint64_t kept) {
    pitch_scale = std::clamp(pitch_scale, 1.0 / kMaxPitchScale, kMaxPitchScale);
    for (;;) {
        const auto frames = static_cast<double>(cut[0].size());
        const auto target = static_cast<double>(kept);
        std::uint64_t stage = 0;
        if (target / frames > kMaxStageRatio) {
            stage = static_cast<std::uint64_t>(frames * kMaxStageRatio);
        } else if (frames / target > kMaxStageRatio) {
            stage = static_cast<std::uint64_t>(std::ceil(frames / kMaxStageRatio));
        } else {
            break;
        }
        auto staged = stretch_stage(cut, rate_hz, static_cast<double>(stage) / frames, 1.0, stage);
        if (!staged) return staged;
        cut = std::move(staged).value();
    }
    const double ratio = static_cast<double>(kept) / static_cast<double>(cut[0].size());
    return stretch_stage(cut, rate_hz, ratio, pitch_scale, kept);
}

// Decoded float files can hold NaN or infinities; one of them poisons every stretcher window it
// reaches, so they become silence before the audio is cut.
void replace_non_finite(Channels& channels) {
    for (auto& ch : channels)
        for (float& x : ch)
            if (!std::isfinite(x)) x = 0.0f;
}

void put16(std::uint8_t*& p, std::uint32_t v) {
    *p++ = static_cast<std::uint8_t>(v);
    *p++ = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t*& p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

namespace internal {

std::uint64_t stretched_length(std::uint64_t frames, double rate) {
    if (!(rate > 0.0)) return std::max<std::uint64_t>(frames, 1);
    const double q = std::ceil(static_cast<double>(frames) / rate);
    const std::uint64_t k =
        q >= kTwoTo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(q);
    return std::max<std::uint64_t>(k, 1);
}

Result<Unit, NativeExportError> check_wav_limits(std::uint64_t frames, std::uint64_t channels,
                                                 std::uint32_t rate) {
    std::uint64_t data = 0;
    if (__builtin_mul_overflow(frames, channels, &data) ||
        __builtin_mul_overflow(data, std::uint64_t{3}, &data))
        data = std::numeric_limits<std::uint64_t>::max();
    if (data > kMaxWavDataBytes)
        return Err<NativeExportError>{NativeExportError{
            NativeExportCode::riff_oversize,
            fmt::format(
                "this region would be a {}-byte WAV data chunk ({} frames x {} ch at 24-bit), past the "
                "{}-byte RIFF 32-bit limit; refusing to write a header that cannot describe the file",
                data, frames, channels, kMaxWavDataBytes)}};
    // channels < 2^16 here, so the byte rate fits 64 bits.
    if (channels >= 21846 || std::uint64_t{rate} * channels * 3 >= (std::uint64_t{1} << 32))
        return Err<NativeExportError>{NativeExportError{
            NativeExportCode::header_overflow,
            fmt::format("WAV header fields overflow at {} channels x {} Hz; refusing to write", channels,
                        rate)}};
    return Unit{};
}

std::vector<std::uint8_t> serialise_wav24(const Channels& channels, std::uint32_t rate) {
    const std::size_t n = channels.size();
    const std::size_t frames = n ? channels[0].size() : 0;
    const std::uint64_t data = std::uint64_t{frames} * n * 3;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(44 + data));
    std::uint8_t* p = out.data();
    std::memcpy(p, "RIFF", 4);
    p += 4;
    put32(p, static_cast<std::uint32_t>(data + 36));
    std::memcpy(p, "WAVEfmt ", 8);
    p += 8;
    put32(p, 16);
    put16(p, 1);
    put16(p, static_cast<std::uint32_t>(n));
    put32(p, rate);
    put32(p, static_cast<std::uint32_t>(std::uint64_t{rate} * n * 3));
    put16(p, static_cast<std::uint32_t>(n * 3));
    put16(p, 24);
    std::memcpy(p, "data", 4);
    p += 4;
    put32(p, static_cast<std::uint32_t>(data));
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < n; ++c) {
            const double x = channels[c][f];
            std::int32_t v = 0;
            if (!std::isnan(x)) {
                const double a = std::clamp(x, -1.0, 1.0);
                v = static_cast<std::int32_t>(std::floor(a * 8388607.0 + 0.5));
            }
            const auto u = static_cast<std::uint32_t>(v);
            *p++ = static_cast<std::uint8_t>(u);
            *p++ = static_cast<std::uint8_t>(u >> 8);
            *p++ = static_cast<std::uint8_t>(u >> 16);
        }
    }
    return out;
}

}  // namespace internal

Result<std::vector<std::uint8_t>, NativeExportError> render_region_wav(std::span<const std::uint8_t> served,
                                                                       std::uint32_t declared_rate,
                                                                       const RegionParams& p) {
    auto decoded = formats::decode_served_bytes(served, declared_rate, formats::DecodeAdmission::Export);
    if (!decoded) return Err<NativeExportError>{export_error_of(std::move(decoded).error())};
    formats::DecodedAudio audio = std::move(decoded).value();
    // The decode refuses a zero rate, so every position below divides by a rate of at least 1 Hz.
    const double r = audio.sample_rate;
    const std::size_t n = audio.channels.size();

    const bool copy = p.rate == 1.0 && (!p.preserve_pitch || p.pitch_semitones == 0.0);
    double transpose = 0.0;
    if (!copy)
        transpose = p.preserve_pitch ? p.pitch_semitones : (p.rate > 0.0 ? 12.0 * std::log2(p.rate) : 0.0);

    // The cut: [s, e) of the decoded frames, at least one frame (silent when the region is empty).
    const std::uint64_t total = audio.channels[0].size();
    const std::uint64_t s = std::min(to_frame(std::floor(p.start_ms / 1000.0 * r)), total);
    const std::uint64_t e = std::min(to_frame(std::floor(p.end_ms / 1000.0 * r)), total);
    const std::uint64_t cut_frames = std::max<std::uint64_t>(e > s ? e - s : 0, 1);

    // The output length and the header limits come before any buffer of that size is made.
    const std::uint64_t kept = copy ? cut_frames : internal::stretched_length(cut_frames, p.rate);
    if (auto limits = internal::check_wav_limits(kept, n, declared_rate); !limits)
        return Err<NativeExportError>{std::move(limits).error()};

    Channels cut(n);
    for (std::size_t c = 0; c < n; ++c) {
        auto& src = audio.channels[c];
        if (s == 0 && e == total && e > s) {
            cut[c] = std::move(src);  // the whole file: no copy
        } else {
            cut[c].assign(static_cast<std::size_t>(cut_frames), 0.0f);
            if (e > s)
                std::copy(src.begin() + static_cast<std::ptrdiff_t>(s),
                          src.begin() + static_cast<std::ptrdiff_t>(e), cut[c].begin());
            std::vector<float>().swap(src);
        }
    }

    replace_non_finite(cut);

    Channels rendered;
    if (copy) {
        rendered = std::move(cut);
    } else {
        auto stretched = stretch(std::move(cut), audio.sample_rate, std::exp2(transpose / 12.0), kept);
        if (!stretched) return Err<NativeExportError>{std::move(stretched).error()};
        rendered = std::move(stretched).value();
    }

    // 5 ms fades at both ends, never overlapping.
    const std::uint64_t fade =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(declared_rate * 0.005)), kept / 2);
    if (fade > 0) {
        for (auto& ch : rendered) {
            for (std::uint64_t j = 0; j < fade; ++j) {
                const double g = static_cast<double>(j) / static_cast<double>(fade);
                ch[j] = static_cast<float>(static_cast<double>(ch[j]) * g);
                ch[kept - 1 - j] = static_cast<float>(static_cast<double>(ch[kept - 1 - j]) * g);
            }
        }
    }
    return internal::serialise_wav24(rendered, declared_rate);
}

}  // namespace velmo::native_export
