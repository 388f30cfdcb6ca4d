#include "formats/wav.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <sndfile.h>

#include "formats/riff.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmo::formats {
namespace {

std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t rd32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---- Probe over the header window ----------------------------------------------------------------------

// The probe's bytes as an in-memory file of exactly their length. (Claiming the served length instead
// makes the decoder spin on reads that come back empty.) A frame count it derives from a window that
// does not hold the whole file is cut to the window, so the caller only trusts it for a whole file.
struct MemoryFile {
    std::span<const std::uint8_t> bytes;
    sf_count_t claimed = 0;
    sf_count_t pos = 0;
};

sf_count_t vio_len(void* u) { return static_cast<MemoryFile*>(u)->claimed; }
sf_count_t vio_seek(sf_count_t off, int whence, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    sf_count_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = f->pos;
            break;
        case SEEK_END:
            base = f->claimed;
            break;
        default:
            return -1;
    }
    if ((off > 0 && base > std::numeric_limits<sf_count_t>::max() - off) || base + off < 0) return -1;
    f->pos = base + off;
    return f->pos;
}
sf_count_t vio_read(void* dst, sf_count_t n, void* u) {
    auto* f = static_cast<MemoryFile*>(u);
    const auto size = static_cast<sf_count_t>(f->bytes.size());
    if (n <= 0 || f->pos >= size) return 0;
    const sf_count_t take = std::min(n, size - f->pos);
    std::memcpy(dst, f->bytes.data() + f->pos, static_cast<std::size_t>(take));
    f->pos += take;
    return take;
}
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* u) { return static_cast<MemoryFile*>(u)->pos; }

struct Probe {
    int format = 0;  // the decoder's container | codec | endianness word
    std::uint32_t rate = 0;
    std::uint64_t channels = 0;
    std::optional<std::uint64_t> frames;
};

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// What the decoder is shown of a RIFF/WAVE window: the RIFF header, the last fmt chunk before the data
// chunk and the data chunk with whatever of its body the window holds, and nothing else (not even the
// chunks after the data). The decoder
// parses metadata chunks (LIST and friends) in depth, and some malformed ones send it into an endless
// loop; none of them bear on the codec, rate, channels or frame count the probe is asked for.
std::vector<std::uint8_t> probe_bytes_of_wave(std::span<const std::uint8_t> w) {
    std::vector<std::uint8_t> out;
    out.reserve(w.size() + 1);
    append_bytes(out, w.first(12));
    const WaveChunks chunks = wave_chunks(w);
    if (chunks.fmt) {
        append_bytes(out, w.subspan(chunks.fmt->header_offset, 8 + chunks.fmt->declared_size));
        if (chunks.fmt->declared_size & 1) out.push_back(0);
    }
    if (chunks.data) {
        // Up to the end of the data chunk: the decoder goes on to parse what follows it.
        append_bytes(out, w.subspan(chunks.data->header_offset, 8 + chunks.data->available));
    }
    const auto riff_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.size() - 8, 0xFFFFFFFFu));
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
    return out;
}

Result<Probe> probe_window(std::span<const std::uint8_t> window, std::uint64_t served_len) {
    std::vector<std::uint8_t> copy;
    if (is_riff_wave(window))
        copy = probe_bytes_of_wave(window);
    else
        copy.assign(window.begin(), window.end());
    MemoryFile file{copy, static_cast<sf_count_t>(copy.size()), 0};
    SF_VIRTUAL_IO io{vio_len, vio_seek, vio_read, vio_write, vio_tell};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) return err(std::string(sf_strerror(nullptr)));
    Probe p;
    p.format = info.format;
    p.rate = info.samplerate > 0 ? static_cast<std::uint32_t>(info.samplerate) : 0;
    p.channels = info.channels > 0 ? static_cast<std::uint64_t>(info.channels) : 0;
    const bool whole_file = window.size() >= served_len;
    if (whole_file && info.frames >= 0 && info.frames != SF_COUNT_MAX)
        p.frames = static_cast<std::uint64_t>(info.frames);
    sf_close(sf);
    return p;
}

bool big_endian_codec(int format) {
    const int endian = format & SF_FORMAT_ENDMASK;
    if (endian == SF_ENDIAN_BIG) return true;
    if (endian == SF_ENDIAN_LITTLE) return false;
    const int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_AIFF || major == SF_FORMAT_AU;
}

bool is_flac(int format) { return (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC; }

// The codec as this build names it, e.g. "pcm_s16le", "flac".
std::string codec_name(int format) {
    if (is_flac(format)) return "flac";
    const char* e = big_endian_codec(format) ? "be" : "le";
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
            return "pcm_s8";
        case SF_FORMAT_PCM_U8:
            return "pcm_u8";
        case SF_FORMAT_PCM_16:
            return fmt::format("pcm_s16{}", e);
        case SF_FORMAT_PCM_24:
            return fmt::format("pcm_s24{}", e);
        case SF_FORMAT_PCM_32:
            return fmt::format("pcm_s32{}", e);
        case SF_FORMAT_FLOAT:
            return fmt::format("pcm_f32{}", e);
        case SF_FORMAT_DOUBLE:
            return fmt::format("pcm_f64{}", e);
        case SF_FORMAT_ULAW:
            return "pcm_mulaw";
        case SF_FORMAT_ALAW:
            return "pcm_alaw";
        case SF_FORMAT_IMA_ADPCM:
            return "adpcm_ima";
        case SF_FORMAT_MS_ADPCM:
            return "adpcm_ms";
        case SF_FORMAT_GSM610:
            return "gsm";
        case SF_FORMAT_VORBIS:
            return "vorbis";
        case SF_FORMAT_OPUS:
            return "opus";
        case SF_FORMAT_MPEG_LAYER_I:
            return "mp1";
        case SF_FORMAT_MPEG_LAYER_II:
            return "mp2";
        case SF_FORMAT_MPEG_LAYER_III:
            return "mp3";
        default:
            return fmt::format("codec 0x{:04x}", format & SF_FORMAT_SUBMASK);
    }
}

// The stream format of an admitted codec: linear little-endian interleaved PCM or float.
std::optional<PcmFormat> admitted_format(int format) {
    if (is_flac(format) || big_endian_codec(format)) return std::nullopt;
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_16:
            return PcmFormat::S16;
        case SF_FORMAT_PCM_24:
            return PcmFormat::S24;
        case SF_FORMAT_PCM_32:
            return PcmFormat::S32;
        case SF_FORMAT_FLOAT:
            return PcmFormat::F32;
        case SF_FORMAT_DOUBLE:
            return PcmFormat::F64;
        default:
            return std::nullopt;
    }
}

Err<WavRefusal> refuse(std::string text) { return Err<WavRefusal>{WavRefusal{std::move(text), false}}; }

Err<WavRefusal> too_many_channels(std::uint64_t channels) {
    return Err<WavRefusal>{WavRefusal{
        fmt::format("source has {} channels; at most {} are supported", channels, kMaxSourceChannels), true}};
}

// The channel count of the fmt chunk the parse checks (the last whole one before the data chunk);
// 0 when there is none.
std::uint64_t fmt_channel_count(std::span<const std::uint8_t> w) {
    if (!is_riff_wave(w)) return 0;
    const WaveChunks chunks = wave_chunks(w);
    return chunks.fmt_body.size() >= 4 ? rd16(chunks.fmt_body.data() + 2) : 0;
}

// ---- Conversion -----------------------------------------------------------------------------------------

// One pass over interleaved frames, writing each channel's vector. Mono and stereo, by far the most
// common, get loops of their own that the compiler can vectorise.
template <class Read>
void deinterleave(const std::uint8_t* __restrict src, std::size_t frames, std::size_t channels,
                  std::size_t bps, std::vector<std::vector<float>>& out, Read read) {
    const std::size_t stride = channels * bps;
    if (channels == 1) {
        float* __restrict d = out[0].data();
        for (std::size_t f = 0; f < frames; ++f) d[f] = read(src + f * stride);
        return;
    }
    if (channels == 2) {
        float* __restrict l = out[0].data();
        float* __restrict r = out[1].data();
        for (std::size_t f = 0; f < frames; ++f) {
            l[f] = read(src + f * stride);
            r[f] = read(src + f * stride + bps);
        }
        return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* __restrict d = out[c].data();
        const std::uint8_t* p = src + c * bps;
        for (std::size_t f = 0; f < frames; ++f) d[f] = read(p + f * stride);
    }
}

// Little-endian loads from any alignment; on this host's byte order they compile to plain loads.
inline std::int16_t load_s16(const std::uint8_t* p) {
    std::uint16_t u;
    std::memcpy(&u, p, 2);
    if constexpr (std::endian::native == std::endian::big)
        u = static_cast<std::uint16_t>((u >> 8) | (u << 8));
    return static_cast<std::int16_t>(u);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap32(u);
    return u;
}

constexpr float kS16Scale = 1.0f / 32768.0f;
constexpr float kS24Scale = 1.0f / 8388608.0f;

std::atomic<PcmVectorWidth> vector_width{PcmVectorWidth::Widest};

#if defined(__x86_64__)
// Vector paths for the common mono and stereo integer formats. Each returns how many frames it
// converted; the scalar loop does the rest. Results are bit-identical to the scalar forms: the integer
// to float conversion is exact and the scale is a power of two.

std::size_t s16_vector(const std::uint8_t* src, std::size_t frames, std::size_t channels, float* const* out) {
    const __m128 scale = _mm_set1_ps(kS16Scale);
    std::size_t f = 0;
    if (channels == 2) {
        for (; f + 4 <= frames; f += 4) {  // 4 frames = 16 bytes
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 4));
            const __m128i l = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
            const __m128i r = _mm_srai_epi32(v, 16);
            _mm_storeu_ps(out[0] + f, _mm_mul_ps(_mm_cvtepi32_ps(l), scale));
            _mm_storeu_ps(out[1] + f, _mm_mul_ps(_mm_cvtepi32_ps(r), scale));
        }
    } else if (channels == 1) {
        for (; f + 8 <= frames; f += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 2));
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_storeu_ps(out[0] + f, _mm_mul_ps(_mm_cvtepi32_ps(lo), scale));
            _mm_storeu_ps(out[0] + f + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), scale));
        }
    }
    return f;
}

// Four packed 24-bit samples at p (12 bytes, read as 16) into the top of four 32-bit lanes, sign-extended.
__attribute__((target("ssse3"))) inline __m128i s24x4(const std::uint8_t* p) {
    const __m128i shuffle = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_srai_epi32(_mm_shuffle_epi8(v, shuffle), 8);
}

__attribute__((target("ssse3"))) std::size_t s24_vector_ssse3(const std::uint8_t* src, std::size_t frames,
                                                              std::size_t channels, float* const* out) {
    const __m128 scale = _mm_set1_ps(kS24Scale);
    const std::size_t bytes = frames * channels * 3;
    std::size_t f = 0;
    if (channels == 2) {
        // 4 frames = 24 bytes, read as two 16-byte loads at +0 and +12: stop while 28 bytes remain.
        for (; f + 4 <= frames && f * 6 + 28 <= bytes; f += 4) {
            const __m128 a = _mm_cvtepi32_ps(s24x4(src + f * 6));       // l0 r0 l1 r1
            const __m128 b = _mm_cvtepi32_ps(s24x4(src + f * 6 + 12));  // l2 r2 l3 r3
            _mm_storeu_ps(out[0] + f, _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), scale));
            _mm_storeu_ps(out[1] + f, _mm_mul_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)), scale));
        }
    } else if (channels == 1) {
        for (; f + 4 <= frames && f * 3 + 16 <= bytes; f += 4)
            _mm_storeu_ps(out[0] + f, _mm_mul_ps(_mm_cvtepi32_ps(s24x4(src + f * 3)), scale));
    }
    return f;
}

// AVX2 forms of the mono and stereo paths, eight frames at a time, for all four common formats.
// Stereo pairs come out of the lanes interleaved (l r l r ...); one permute per vector gathers each
// channel. 32-bit integers convert straight to float: rounding the exact integer once and scaling
// by a power of two gives the same float as scaling in double precision and rounding then.

// Eight packed 24-bit samples at p (24 bytes, read as 12 + 16) in the top of 32-bit lanes: each lane
// holds the sample times 256, exactly, so converting it and scaling by 2^-31 gives the sample x 2^-23.
__attribute__((target("avx2"))) inline __m256i s24x8_avx2(const std::uint8_t* p) {
    const __m256i shuffle = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                             -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    return _mm256_shuffle_epi8(v, shuffle);
}

// Sixteen bytes at lo in the low half and sixteen at hi in the high half.
__attribute__((target("avx2"))) inline __m256i load2x128_avx2(const std::uint8_t* lo,
                                                              const std::uint8_t* hi) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Eight 32-bit samples at p: integers scaled by 2^-31, floats as their bits are.
__attribute__((target("avx2"))) inline __m256 load32x8_avx2(const std::uint8_t* p, bool integer) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return integer ? _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 2147483648.0f))
                   : _mm256_castsi256_ps(v);
}

inline std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// One stereo sample as the format defines it.
template <PcmFormat F>
inline float stereo_sample(const std::uint8_t* p) {
    if constexpr (F == PcmFormat::S16) {
        return static_cast<float>(load_s16(p)) * kS16Scale;
    } else if constexpr (F == PcmFormat::S32) {
        return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(load_u32(p))) *
                                  (1.0 / 2147483648.0));
    } else {
        const std::uint32_t u = load_u32(p);
        float f;
        std::memcpy(&f, &u, sizeof f);
        return f;
    }
}

// Eight stereo frames at p as eight left and eight right samples.
template <PcmFormat F>
__attribute__((target("avx2"))) inline void stereo8_avx2(const std::uint8_t* p, __m256& l, __m256& r) {
    if constexpr (F == PcmFormat::S16) {
        // Each 32-bit lane is r << 16 | l: l moved to the top and r with l masked off are the samples
        // times 65536, exactly.
        const __m256 top = _mm256_set1_ps(1.0f / 2147483648.0f);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        l = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(v, 16)), top);
        r = _mm256_mul_ps(
            _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u)))), top);
    } else {
        const __m256i gather = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        const __m256 a = _mm256_permutevar8x32_ps(load32x8_avx2(p, F == PcmFormat::S32), gather);
        const __m256 b = _mm256_permutevar8x32_ps(load32x8_avx2(p + 32, F == PcmFormat::S32), gather);
        l = _mm256_permute2f128_ps(a, b, 0x20);
        r = _mm256_permute2f128_ps(a, b, 0x31);
    }
}

// Stereo in 8-frame steps, every store on a 32-byte boundary of its channel where the buffers allow
// (a store across two cache lines costs about two): the left channel's boundaries set the steps, and
// when the right channel's fall half a step on (16-byte aligned buffers, as the allocator gives
// them) each right store is the end of the step before and the start of this one. The frames in
// front of the first step (and the right channel's half step either side) go one at a time. Returns
// the frames converted from the start.
template <PcmFormat F>
__attribute__((target("avx2"))) std::size_t stereo_avx2(const std::uint8_t* src, std::size_t frames,
                                                        float* left, float* right) {
    constexpr std::size_t bps = F == PcmFormat::S16 ? 2 : 4;
    const auto to_line = [](const float* p) { return (32 - addr(p) % 32) % 32 / 4; };
    const std::size_t shift = (to_line(right) + 8 - to_line(left)) % 8;
    std::size_t f = 0;
    __m256 l, r;
    if ((addr(left) | addr(right)) % 4 != 0 || (shift != 0 && shift != 4)) {
        for (; f + 8 <= frames; f += 8) {
            stereo8_avx2<F>(src + f * 2 * bps, l, r);
            _mm256_storeu_ps(left + f, l);
            _mm256_storeu_ps(right + f, r);
        }
        return f;
    }
    const std::size_t first = std::min(frames, to_line(left));
    for (; f < first; ++f) {
        left[f] = stereo_sample<F>(src + f * 2 * bps);
        right[f] = stereo_sample<F>(src + f * 2 * bps + bps);
    }
    __m256 before = _mm256_setzero_ps();
    for (; f + 8 <= frames; f += 8) {
        stereo8_avx2<F>(src + f * 2 * bps, l, r);
        _mm256_store_ps(left + f, l);
        if (shift == 0) {
            _mm256_store_ps(right + f, r);
        } else {
            if (f != first) _mm256_store_ps(right + f - 4, _mm256_permute2f128_ps(before, r, 0x21));
            before = r;
        }
    }
    if (shift != 0 && f > first) {
        for (std::size_t i = first; i < first + 4; ++i) right[i] = stereo_sample<F>(src + i * 2 * bps + bps);
        for (std::size_t i = f - 4; i < f; ++i) right[i] = stereo_sample<F>(src + i * 2 * bps + bps);
    }
    return f;
}

__attribute__((target("avx2"))) std::size_t convert_avx2(PcmFormat format, const std::uint8_t* src,
                                                         std::size_t frames, std::size_t channels,
                                                         float* const* out) {
    const std::size_t bytes = frames * channels * pcm_bytes_per_sample(format);
    std::size_t f = 0;
    switch (format) {
        case PcmFormat::S16: {
            const __m256 scale = _mm256_set1_ps(kS16Scale);
            if (channels == 2) {
                f = stereo_avx2<PcmFormat::S16>(src, frames, out[0], out[1]);
            } else if (channels == 1) {
                for (; f + 8 <= frames; f += 8) {
                    const __m256i v =
                        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + f * 2)));
                    _mm256_storeu_ps(out[0] + f, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
                }
            }
            break;
        }
        case PcmFormat::S24: {
            const __m256 scale = _mm256_set1_ps(1.0f / 2147483648.0f);
            if (channels == 2) {
                // 8 frames = 48 bytes, read as four 16-byte loads at +0, +12, +24, +36: stop while 52
                // bytes remain. Each 128-bit half holds two frames and comes out as l l r r, so one
                // 64-bit unpack per channel puts the eight samples of a channel in order.
                const __m256i pairs =
                    _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,  //
                                     -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11);
                for (; f + 8 <= frames && f * 6 + 52 <= bytes; f += 8) {
                    const std::uint8_t* p = src + f * 6;
                    const __m256i a =
                        _mm256_shuffle_epi8(load2x128_avx2(p, p + 24), pairs);  // frames 0 1 | 4 5
                    const __m256i b =
                        _mm256_shuffle_epi8(load2x128_avx2(p + 12, p + 36), pairs);  // frames 2 3 | 6 7
                    const __m256 l = _mm256_cvtepi32_ps(_mm256_unpacklo_epi64(a, b));
                    const __m256 r = _mm256_cvtepi32_ps(_mm256_unpackhi_epi64(a, b));
                    _mm256_storeu_ps(out[0] + f, _mm256_mul_ps(l, scale));
                    _mm256_storeu_ps(out[1] + f, _mm256_mul_ps(r, scale));
                }
            } else if (channels == 1) {
                for (; f + 8 <= frames && f * 3 + 28 <= bytes; f += 8)
                    _mm256_storeu_ps(out[0] + f,
                                     _mm256_mul_ps(_mm256_cvtepi32_ps(s24x8_avx2(src + f * 3)), scale));
            }
            break;
        }
        case PcmFormat::S32:
        case PcmFormat::F32: {
            const bool integer = format == PcmFormat::S32;
            if (channels == 2) {
                f = integer ? stereo_avx2<PcmFormat::S32>(src, frames, out[0], out[1])
                            : stereo_avx2<PcmFormat::F32>(src, frames, out[0], out[1]);
            } else if (channels == 1) {
                for (; f + 8 <= frames; f += 8)
                    _mm256_storeu_ps(out[0] + f, load32x8_avx2(src + f * 4, integer));
            }
            break;
        }
        case PcmFormat::F64:
            break;
    }
    return f;
}

// AVX-512 forms of the mono and stereo 16-bit and 32-bit paths: one pass per channel, each storing
// whole cache lines. The channels' buffers are rarely aligned alike, and a 64-byte store across two
// lines costs about what two stores do, so each pass converts the frames in front of its buffer's
// first line boundary (and the last few) one at a time. Returns whether it converted everything.
// GCC 12's AVX-512 intrinsics start their results from an undefined vector it then warns about.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Stereo 32-bit samples in one pass over the input, every store on a line boundary of its channel
// and, when the input is 4-byte aligned, every load on one of the input's: a load or a store across
// two lines costs about two, and a pass per channel reads the input twice. The left channel's lines
// set the frames each step takes (16 frames, 128 bytes of input); the input is realigned by one
// permute per vector, and the right channel's lines are `shift` frames on from the left's, so each
// right store is the end of the step before and the start of this one. The frames in front of the
// first step and behind the last (and the right channel's `shift` either side) go one at a time.
// 32-bit samples as floats: integers scaled by 2^-31, floats as their bits are.
template <bool Integer>
__attribute__((target("avx512f"))) inline __m512 samples32_avx512(__m512i x) {
    if constexpr (Integer)
        return _mm512_mul_ps(_mm512_cvtepi32_ps(x), _mm512_set1_ps(1.0f / 2147483648.0f));
    else
        return _mm512_castsi512_ps(x);
}

template <bool Integer, class One>
__attribute__((target("avx512f"))) void stereo32_avx512(const std::uint8_t* src, std::size_t frames,
                                                        float* left, float* right, const One& one) {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const auto to_line = [](const float* p) { return (64 - addr(p) % 64) % 64 / 4; };
    std::size_t first = to_line(left);
    const std::size_t shift = (to_line(right) + 16 - first) % 16;
    const std::size_t skew = addr(src + first * 8) % 64;  // of the input, in bytes
    const bool aligned_loads = addr(src) % 4 == 0;
    if (aligned_loads && first * 8 < skew) first += 16;  // no aligned load in front of the input
    first = std::min(first, frames);
    const __m512i realign = _mm512_add_epi32(iota, _mm512_set1_epi32(static_cast<int>(skew / 4)));
    const __m512i right_shift = _mm512_add_epi32(iota, _mm512_set1_epi32(static_cast<int>(shift)));
    const auto runs = [&](std::size_t f) {
        return f + 16 <= frames && (!aligned_loads || f * 8 + 192 <= frames * 8 + skew);
    };
    std::size_t f = first;
    if (runs(f)) {
        const std::uint8_t* line = src + f * 8 - (aligned_loads ? skew : 0);
        __m512i carry = aligned_loads ? _mm512_load_si512(line) : _mm512_setzero_si512();
        __m512 before = _mm512_setzero_ps();
        for (; runs(f); f += 16) {
            __m512i a, b;
            if (aligned_loads) {
                line = src + f * 8 - skew;
                const __m512i mid = _mm512_load_si512(line + 64), next = _mm512_load_si512(line + 128);
                a = _mm512_permutex2var_epi32(carry, realign, mid);
                b = _mm512_permutex2var_epi32(mid, realign, next);
                carry = next;
            } else {
                a = _mm512_loadu_si512(src + f * 8);
                b = _mm512_loadu_si512(src + f * 8 + 64);
            }
            _mm512_store_ps(left + f, samples32_avx512<Integer>(_mm512_permutex2var_epi32(a, even, b)));
            const __m512 r = samples32_avx512<Integer>(_mm512_permutex2var_epi32(a, odd, b));
            if (shift == 0) {
                _mm512_store_ps(right + f, r);
            } else {
                if (f != first)
                    _mm512_store_ps(right + f - 16 + shift, _mm512_permutex2var_ps(before, right_shift, r));
                before = r;
            }
        }
    }
    const std::size_t end = f;
    const bool shifted = shift != 0 && end > first;
    const std::size_t right_from = shifted ? first + shift : first,
                      right_to = shifted ? end - 16 + shift : end;
    for (std::size_t i = 0; i < first; ++i) left[i] = one(src + i * 8);
    for (std::size_t i = end; i < frames; ++i) left[i] = one(src + i * 8);
    for (std::size_t i = 0; i < right_from; ++i) right[i] = one(src + i * 8 + 4);
    for (std::size_t i = right_to; i < frames; ++i) right[i] = one(src + i * 8 + 4);
}

__attribute__((target("avx512f,avx512bw"))) bool convert_avx512(PcmFormat format, const std::uint8_t* src,
                                                                std::size_t frames, std::size_t channels,
                                                                float* const* out) {
    if (channels > 2 || (format != PcmFormat::S16 && format != PcmFormat::S32 && format != PcmFormat::F32))
        return false;
    const std::size_t bps = pcm_bytes_per_sample(format);
    const auto one = [&](const std::uint8_t* p) {
        switch (format) {
            case PcmFormat::S16:
                return static_cast<float>(load_s16(p)) * kS16Scale;
            case PcmFormat::S32:
                return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(load_u32(p))) *
                                          (1.0 / 2147483648.0));
            default: {
                const std::uint32_t u = load_u32(p);
                float f;
                std::memcpy(&f, &u, sizeof f);
                return f;
            }
        }
    };
    const __m512 s16_scale = _mm512_set1_ps(kS16Scale);
    const __m512 top = _mm512_set1_ps(1.0f / 2147483648.0f);
    const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const std::size_t stride = channels * bps;
    if (channels == 2 && format != PcmFormat::S16 && (addr(out[0]) | addr(out[1])) % 4 == 0) {
        if (format == PcmFormat::S32)
            stereo32_avx512<true>(src, frames, out[0], out[1], one);
        else
            stereo32_avx512<false>(src, frames, out[0], out[1], one);
        return true;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* d = out[c];
        const std::uint8_t* in = src + c * bps;
        const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(d) & 63;
        const std::size_t head = std::min(frames, misaligned % 4 != 0 ? frames : (64 - misaligned) % 64 / 4);
        std::size_t f = 0;
        for (; f < head; ++f) d[f] = one(in + f * stride);
        for (; f + 16 <= frames; f += 16) {
            const std::uint8_t* p = src + f * stride;
            __m512 v;
            if (format == PcmFormat::S16) {
                if (channels == 1) {
                    const __m512i x =
                        _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
                    v = _mm512_mul_ps(_mm512_cvtepi32_ps(x), s16_scale);
                } else {
                    // Each 32-bit lane is r << 16 | l: l moved to the top and r with l masked off are the
                    // samples times 65536, exactly.
                    const __m512i x = _mm512_loadu_si512(p);
                    v = _mm512_mul_ps(
                        _mm512_cvtepi32_ps(c == 0 ? _mm512_slli_epi32(x, 16) : _mm512_and_si512(x, high)),
                        top);
                }
            } else {
                __m512i x = _mm512_loadu_si512(p);
                if (channels == 2)
                    x = _mm512_permutex2var_epi32(x, c == 0 ? even : odd, _mm512_loadu_si512(p + 64));
                v = format == PcmFormat::S32 ? _mm512_mul_ps(_mm512_cvtepi32_ps(x), top)
                                             : _mm512_castsi512_ps(x);
            }
            _mm512_store_ps(d + f, v);  // on a line boundary: the head ended there
        }
        for (; f < frames; ++f) d[f] = one(in + f * stride);
    }
    return true;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::size_t s24_vector(const std::uint8_t* src, std::size_t frames, std::size_t channels, float* const* out) {
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 ? s24_vector_ssse3(src, frames, channels, out) : 0;
}

// Frames converted by the widest vector path this processor has (0 when none applies).
std::size_t convert_vector(PcmFormat format, const std::uint8_t* src, std::size_t frames,
                           std::size_t channels, float* const* out) {
    if (channels > 2) return 0;
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    if (avx512 && vector_width.load(std::memory_order_relaxed) == PcmVectorWidth::Widest &&
        convert_avx512(format, src, frames, channels, out))
        return frames;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return convert_avx2(format, src, frames, channels, out);
    if (format == PcmFormat::S16) return s16_vector(src, frames, channels, out);
    if (format == PcmFormat::S24) return s24_vector(src, frames, channels, out);
    return 0;
}
#else
std::size_t convert_vector(PcmFormat, const std::uint8_t*, std::size_t, std::size_t, float* const*) {
    return 0;
}
#endif

// Converts frames [first, frames) with the scalar loop, after a vector path did [0, first).
template <class Read>
void deinterleave_from(std::size_t first, const std::uint8_t* src, std::size_t frames, std::size_t channels,
                       std::size_t bps, std::vector<std::vector<float>>& out, Read read) {
    if (first >= frames) return;
    const std::uint8_t* s = src + first * channels * bps;
    const std::size_t n = frames - first;
    const std::size_t stride = channels * bps;
    for (std::size_t c = 0; c < channels; ++c) {
        float* __restrict d = out[c].data() + first;
        const std::uint8_t* p = s + c * bps;
        for (std::size_t f = 0; f < n; ++f) d[f] = read(p + f * stride);
    }
}

}  // namespace

PcmVectorWidth set_pcm_vector_width(PcmVectorWidth width) { return vector_width.exchange(width); }

std::uint32_t pcm_bytes_per_sample(PcmFormat f) {
    switch (f) {
        case PcmFormat::S16:
            return 2;
        case PcmFormat::S24:
            return 3;
        case PcmFormat::S32:
            return 4;
        case PcmFormat::F32:
            return 4;
        case PcmFormat::F64:
            return 8;
    }
    return 0;
}

std::uint32_t pcm_bits_per_sample(PcmFormat f) {
    switch (f) {
        case PcmFormat::S16:
            return 16;
        case PcmFormat::S24:
            return 24;
        case PcmFormat::S32:
            return 32;
        case PcmFormat::F32:
            return 32;
        case PcmFormat::F64:
            return 64;
    }
    return 0;
}

Result<WavStreamHeader, WavRefusal> parse_wav_header(std::span<const std::uint8_t> window,
                                                     std::uint64_t served_len, std::uint32_t declared_rate) {
    // A source with more channels than we can hold is refused outright, before anything else looks at it.
    if (const std::uint64_t declared = fmt_channel_count(window); declared > kMaxSourceChannels)
        return too_many_channels(declared);

    // 1-2. Probe the window with the decoder.
    auto probe = probe_window(window, served_len);
    if (!probe)
        return refuse(fmt::format("header carries no container this build can verify ({})", probe.error()));
    const Probe& p = *probe;
    if (p.format == 0) return refuse("no audio track in the header");

    // 3. Admission.
    const bool riff_wave = is_riff_wave(window);
    const auto admitted = admitted_format(p.format);
    if (!riff_wave || !admitted) {
        if (is_flac(p.format))
            return refuse(
                fmt::format("codec {} is Monitoring-admitted but has no linear frame-to-byte map; refusing "
                            "the native stream so the whole-file fallback serves this file",
                            codec_name(p.format)));
        return refuse(
            fmt::format("codec {} is not admitted by the Monitoring decode scope; refusing the native "
                        "stream (streaming never admits beyond its own fallback)",
                        codec_name(p.format)));
    }
    const PcmFormat format = *admitted;

    // 4-5. Rate and channels as probed.
    if (p.rate == 0) return refuse("header carries no readable sample rate");
    if (p.rate != declared_rate)
        return refuse(
            fmt::format("stream declared {} Hz but the header bytes read {} Hz; refusing a disputed rate",
                        declared_rate, p.rate));
    if (p.channels == 0) return refuse("header carries no readable channel count");
    if (p.channels > kMaxSourceChannels) return too_many_channels(p.channels);

    // 6. Chunk walk, never reading outside the window.
    if (window.size() < 20) return refuse("no data chunk inside the fetched header window");
    const WaveChunks chunks = wave_chunks(window);
    if (chunks.fmt_cut) return refuse("fmt chunk extends past the fetched header window");
    if (!chunks.data) return refuse("no data chunk inside the fetched header window");
    const std::uint64_t data_offset = chunks.data->body_offset;
    const std::uint64_t data_len = chunks.data->declared_size;

    // 7-13. The fmt chunk against the probe and the declared rate.
    if (!chunks.fmt) return refuse("data chunk appears before fmt chunk");
    const std::span<const std::uint8_t> fb = chunks.fmt_body;
    if (fb.size() < 16) return refuse(fmt::format("fmt chunk too short ({} bytes)", fb.size()));
    const std::uint64_t fmt_channels = rd16(fb.data() + 2);
    const std::uint32_t fmt_rate = rd32(fb.data() + 4);
    const std::uint32_t fmt_align = rd16(fb.data() + 12);
    const std::uint32_t fmt_bits = rd16(fb.data() + 14);
    if (fmt_channels != p.channels)
        return refuse(
            fmt::format("channel count disagrees (fmt {} vs probe {}); refusing", fmt_channels, p.channels));
    if (fmt_rate != declared_rate)
        return refuse(fmt::format("fmt rate {} Hz disagrees with the declared {} Hz; refusing", fmt_rate,
                                  declared_rate));
    if (fmt_bits != pcm_bits_per_sample(format))
        return refuse(fmt::format("fmt bits {} disagree with the probed codec ({}); refusing", fmt_bits,
                                  pcm_bits_per_sample(format)));
    const std::uint32_t bps = pcm_bytes_per_sample(format);
    if (fmt_align != fmt_channels * bps)
        return refuse(fmt::format("block align {} disagrees with {} ch x {} B/sample; refusing", fmt_align,
                                  fmt_channels, bps));
    if (p.channels == 0 || fmt_rate == 0) return refuse("zero channels or zero rate; refusing");

    // 14-17. The data chunk.
    if (data_len == 0) return refuse("empty data chunk; refusing");
    if (data_len % fmt_align != 0)
        return refuse(
            fmt::format("data length {} is not whole frames (align {}); refusing", data_len, fmt_align));
    if (data_offset + data_len > served_len)
        return refuse(
            fmt::format("data chunk ({}+{}) extends past the served length {}; refusing a truncated source",
                        data_offset, data_len, served_len));
    const std::uint64_t frames = data_len / fmt_align;
    if (p.frames && *p.frames != frames)
        return refuse(
            fmt::format("frame count disagrees (probe {} vs chunk walk {}); refusing", *p.frames, frames));

    // 18.
    WavStreamHeader h;
    h.layout = layout_from_fmt_chunk(fb, fmt_channels);
    h.channels = fmt_channels;
    h.data_offset = data_offset;
    h.data_len = data_len;
    h.frames = frames;
    h.rate = fmt_rate;
    h.block_align = fmt_align;
    h.format = format;
    return h;
}

Status convert_pcm_segment_into(std::span<const std::uint8_t> bytes, PcmFormat format, std::uint64_t channels,
                                std::vector<std::vector<float>>& out) {
    const std::uint64_t bps = pcm_bytes_per_sample(format);
    if (channels == 0) return err("zero channels");
    if (channels > kMaxSourceChannels)
        return err(fmt::format("{} channels is more than the {} supported", channels, kMaxSourceChannels));
    const std::uint64_t bpf = channels * bps;
    if (bytes.size() % bpf != 0)
        return err(fmt::format("byte length {} is not whole frames ({} B/frame)", bytes.size(), bpf));
    const std::size_t frames = bytes.size() / bpf;
    const std::size_t ch = static_cast<std::size_t>(channels);
    out.resize(ch);
    for (auto& v : out) v.resize(frames);
    if (frames == 0) return {};
    const std::uint8_t* src = bytes.data();

    float* ptrs[2] = {out[0].data(), ch > 1 ? out[1].data() : nullptr};
    const std::size_t done = convert_vector(format, src, frames, ch, ptrs);
    switch (format) {
        case PcmFormat::S16:
            deinterleave_from(done, src, frames, ch, 2, out, [](const std::uint8_t* p) {
                return static_cast<float>(load_s16(p)) * kS16Scale;
            });
            break;
        case PcmFormat::S24:
            deinterleave_from(done, src, frames, ch, 3, out, [](const std::uint8_t* p) {
                const std::uint32_t u = static_cast<std::uint32_t>(p[0]) |
                                        (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16);
                return static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * kS24Scale;
            });
            break;
        case PcmFormat::S32:
            deinterleave_from(done, src, frames, ch, 4, out, [](const std::uint8_t* p) {
                return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(load_u32(p))) *
                                          (1.0 / 2147483648.0));
            });
            break;
        case PcmFormat::F32:
            deinterleave_from(done, src, frames, ch, 4, out, [](const std::uint8_t* p) {
                const std::uint32_t u = load_u32(p);
                float f;
                std::memcpy(&f, &u, sizeof f);
                return f;
            });
            break;
        case PcmFormat::F64:
            deinterleave(src, frames, ch, 8, out, [](const std::uint8_t* p) {
                const std::uint64_t u =
                    static_cast<std::uint64_t>(rd32(p)) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32);
                double d;
                std::memcpy(&d, &u, sizeof d);
                return static_cast<float>(d);
            });
            break;
    }
    return {};
}

Result<std::vector<std::vector<float>>> convert_pcm_segment(std::span<const std::uint8_t> bytes,
                                                            PcmFormat format, std::uint64_t channels) {
    std::vector<std::vector<float>> out;
    VELMO_TRY_STATUS(convert_pcm_segment_into(bytes, format, channels, out));
    return out;
}

}  // namespace velmo::formats
