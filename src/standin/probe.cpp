/*
 * Decodes a sound through libsndfile and turns it into properties, waveform peaks and a
 * unit-length feature vector. probe_file opens a path and probe_memory opens bytes through read
 * callbacks; both hand the open handle to analyse, which reads the samples in a single pass. In
 * that pass the samples raise the peak buckets of their channel, and the mono mean of the first 30
 * seconds goes to a FeatureAccumulator. The accumulator cuts this stream into 1024-sample frames
 * for the FFT, and finish must follow the last push because it merges the statistics of those
 * frames.
 */
#include "standin/probe.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>

namespace velmo::standin {
namespace {

constexpr std::size_t kFftSize = 1024;
constexpr std::size_t kBands = 16;
constexpr double kFeatureSeconds = 30.0;

// Read position over bytes owned by the caller; the view copies nothing, so the buffer must stay
// alive until the handle is closed.
struct MemSource {
    std::string_view bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_len(void* u) { return static_cast<sf_count_t>(static_cast<MemSource*>(u)->bytes.size()); }
sf_count_t mem_seek(sf_count_t off, int whence, void* u) {
    auto* m = static_cast<MemSource*>(u);
    sf_count_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? m->pos
                                           : static_cast<sf_count_t>(m->bytes.size());
    sf_count_t next = base + off;
    // A target before the start fails and leaves the position alone. A target past the end is
    // accepted, and mem_read then reports 0 bytes.
    if (next < 0) return -1;
    m->pos = next;
    return m->pos;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* u) {
    auto* m = static_cast<MemSource*>(u);
    sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    if (m->pos >= size || count <= 0) return 0;
    sf_count_t n = std::min(count, size - m->pos);
    std::memcpy(ptr, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* u) { return static_cast<MemSource*>(u)->pos; }

struct SndCloser {
    void operator()(SNDFILE* f) const {
        if (f) sf_close(f);
    }
};
using SndPtr = std::unique_ptr<SNDFILE, SndCloser>;

// In-place radix-2 transform without scaling. The length must be a power of two, because both the
// bit-reversal and the doubling of len rely on halving it evenly.
void fft(std::vector<std::complex<float>>& a) {
    const std::size_t n = a.size();
    // j counts in bit-reversed order, carrying from the top bit down. With n = 8, i = 1 gives j =
    // 4 and i = 4 gives j = 1; the test i < j swaps that pair once instead of swapping it back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const float ang = -2.0f * static_cast<float>(M_PI) / static_cast<float>(len);
        const std::complex<float> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<float> w(1.0f, 0.0f);
            for (std::size_t k = 0; k < len / 2; ++k) {
                auto u = a[i + k];
                auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

const std::array<float, kFftSize>& hann() {
    // The window is built on the first call and shared by later ones, so frames don't pay for 1024
    // cosines each.
    static const auto w = [] {
        std::array<float, kFftSize> a{};
        for (std::size_t i = 0; i < kFftSize; ++i)
            a[i] = 0.5f -
                   0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / (kFftSize - 1));
        return a;
    }();
    return w;
}

// Accumulates the analysis of the mono downmix, one FFT frame at a time.
class FeatureAccumulator {
  public:
    explicit FeatureAccumulator(std::uint32_t rate) : rate_(rate), band_power_(kBands, 0.0) {
        // Log-spaced band edges from 40 Hz to the Nyquist frequency.
        const double nyq = rate / 2.0;
        const double lo = 40.0;
        for (std::size_t b = 0; b <= kBands; ++b) {
            // Edges grow by a constant factor and are stored as FFT bins, where bin 512 is
            // Nyquist. At 48 kHz the first edge is 40 / 24000 * 512 = 0.85, cut to bin 0.
            double f = lo * std::pow(nyq / lo, static_cast<double>(b) / kBands);
            edges_.push_back(
                std::min<std::size_t>(kFftSize / 2, static_cast<std::size_t>(f / nyq * (kFftSize / 2))));
        }
        buf_.reserve(kFftSize);
    }

    void push(float s) {
        if (std::fabs(s) > peak_) peak_ = std::fabs(s);
        sum_sq_ += static_cast<double>(s) * s;
        ++count_;
        // Zero counts as non-negative, so 0.5, 0, -0.5 holds one crossing, at the last step.
        if (prev_ < 0) {
            if (s >= 0) ++zc_;
        } else if (s < 0)
            ++zc_;
        prev_ = s;
        buf_.push_back(s);
        if (buf_.size() == kFftSize) frame();
    }

    std::vector<float> finish(double duration) {
        // A clip shorter than one frame is padded with zeros so that it still gets a spectrum.
        // Once a full frame exists, a leftover tail is left out of the frame statistics: 2500
        // samples give two frames, and the last 452 count just for peak, RMS and crossings.
        if (!buf_.empty() && frames_ == 0) {
            buf_.resize(kFftSize, 0.0f);
            frame();
        }
        std::vector<float> f;
        f.reserve(kFeatureDims);
        // Spectral shape: log share of each band, centred across the bands.
        double total = 1e-12;
        for (double p : band_power_) total += p;
        std::vector<double> shares;
        double mean = 0;
        for (double p : band_power_) {
            // The 1e-9 floor holds an empty band at -9 instead of minus infinity. Subtracting the
            // mean below removes the common offset, so silence yields 0 in all 16 band values.
            double v = std::log10(p / total + 1e-9);
            shares.push_back(v);
            mean += v;
        }
        mean /= static_cast<double>(kBands);
        for (double v : shares) f.push_back(static_cast<float>((v - mean) / 3.0));
        auto mean_std = [](const std::vector<double>& xs) {
            if (xs.empty()) return std::pair<double, double>{0, 0};
            double m = 0;
            for (double x : xs) m += x;
            m /= static_cast<double>(xs.size());
            double v = 0;
            for (double x : xs) v += (x - m) * (x - m);
            return std::pair<double, double>{m, std::sqrt(v / static_cast<double>(xs.size()))};
        };
        auto [cm, cs] = mean_std(centroids_);
        auto [rm, rs] = mean_std(rms_db_);
        auto [fm, fs] = mean_std(flatness_);
        (void)fs;
        double rms = count_ ? std::sqrt(sum_sq_ / static_cast<double>(count_)) : 0;
        double crest_db = rms > 1e-9 ? 20.0 * std::log10(std::max(peak_, 1e-9f) / rms) : 0;
        double zcr = count_ ? static_cast<double>(zc_) / static_cast<double>(count_) : 0;
        std::size_t loudest = 0;
        // The strict comparison keeps the earliest of equally loud frames. Its position runs from
        // 0 (first frame) to 1 (last frame), and a single frame gives 0.
        for (std::size_t i = 1; i < rms_db_.size(); ++i)
            if (rms_db_[i] > rms_db_[loudest]) loudest = i;
        double attack =
            rms_db_.size() > 1 ? static_cast<double>(loudest) / static_cast<double>(rms_db_.size() - 1) : 0;
        // Eight values follow the 16 bands and make up kFeatureDims = 24. Their order is part of
        // the vector's meaning: changing it, or a scale, makes new vectors incomparable with
        // stored ones. The offsets and divisors bring different units to similar sizes; a mean
        // level of -30 dB, for example, becomes 0.
        f.push_back(static_cast<float>(cm * 2.0 - 0.5));
        f.push_back(static_cast<float>(cs * 4.0));
        f.push_back(static_cast<float>(zcr * 4.0 - 0.5));
        f.push_back(static_cast<float>((rm + 30.0) / 30.0));
        f.push_back(static_cast<float>(rs / 15.0));
        f.push_back(static_cast<float>((crest_db - 10.0) / 15.0));
        f.push_back(static_cast<float>(attack * 2.0 - 1.0));
        f.push_back(static_cast<float>(std::log10(duration + 0.01) / 2.0 + (fm - 0.3)));
        double norm = 0;
        for (float x : f) norm += static_cast<double>(x) * x;
        norm = std::sqrt(norm);
        // Scaling to unit length makes the later comparison depend on the shape of the vector; the
        // guard avoids dividing by zero.
        if (norm > 1e-12)
            for (float& x : f) x = static_cast<float>(x / norm);
        return f;
    }

  private:
    // Consumes exactly kFftSize buffered samples, so callers must fill or pad buf_ first. It adds
    // to the band powers and appends one level, centroid and flatness value.
    void frame() {
        ++frames_;
        std::vector<std::complex<float>> a(kFftSize);
        double sq = 0;
        for (std::size_t i = 0; i < kFftSize; ++i) {
            a[i] = {buf_[i] * hann()[i], 0.0f};
            sq += static_cast<double>(buf_[i]) * buf_[i];
        }
        // Emptied after the samples were copied into a, so the next push starts a new frame; the
        // frames don't overlap.
        buf_.clear();
        fft(a);
        double wsum = 0, psum = 1e-12, logsum = 0;
        const std::size_t half = kFftSize / 2;
        for (std::size_t k = 1; k < half; ++k) {
            // The tiny floor keeps the logarithm below finite for bins without energy.
            double p = std::norm(a[k]) + 1e-12;
            psum += p;
            wsum += p * static_cast<double>(k) / half;
            logsum += std::log(p);
        }
        // Low bands can be narrower than a bin, so each takes at least one where its start lies
        // below half. At 48 kHz, edges 1 and 2 are both bin 1, so bands 1 and 2 both read that
        // bin.
        for (std::size_t b = 0; b < kBands; ++b)
            for (std::size_t k = edges_[b]; k < std::max(edges_[b + 1], edges_[b] + 1) && k < half; ++k)
                band_power_[b] += std::norm(a[k]);
        double frame_rms = std::sqrt(sq / kFftSize);
        rms_db_.push_back(20.0 * std::log10(frame_rms + 1e-6));
        // The centroid is a fraction of Nyquist: energy in bin 256 alone gives about 0.5, whatever
        // the sample rate.
        centroids_.push_back(wsum / psum);
        // Flatness is the geometric mean of the bin powers over their arithmetic mean: near 1 for
        // an even spectrum, near 0 when a few bins dominate.
        double geo = std::exp(logsum / static_cast<double>(half - 1));
        flatness_.push_back(geo / (psum / static_cast<double>(half - 1)));
    }

    std::uint32_t rate_;
    std::vector<double> band_power_;
    std::vector<std::size_t> edges_;
    std::vector<float> buf_;
    std::vector<double> centroids_, rms_db_, flatness_;
    std::size_t frames_ = 0;
    double sum_sq_ = 0;
    std::uint64_t count_ = 0, zc_ = 0;
    float peak_ = 0, prev_ = 0;
};

Result<AudioInfo> analyse(SNDFILE* f, const SF_INFO& sfi) {
    AudioInfo info;
    const int type = sfi.format & SF_FORMAT_TYPEMASK;
    switch (type) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
            info.format = "wav";
            break;
        case SF_FORMAT_AIFF:
            info.format = "aiff";
            break;
        case SF_FORMAT_FLAC:
            info.format = "flac";
            break;
        default:
            return err("unsupported audio container");
    }
    if (sfi.samplerate <= 0 || sfi.channels <= 0 || sfi.channels > 65535)
        return err("invalid stream parameters");
    info.sample_rate = static_cast<std::uint32_t>(sfi.samplerate);
    info.channels = static_cast<std::uint32_t>(sfi.channels);
    info.frames = sfi.frames > 0 ? static_cast<std::uint64_t>(sfi.frames) : 0;

    // Embedded descriptions: INFO / Vorbis comment texts and the BWF description.
    std::string desc;
    auto add = [&](const char* s) {
        if (!s || !*s) return;
        if (!desc.empty()) desc += ' ';
        desc += s;
    };
    for (int id : {SF_STR_TITLE, SF_STR_COMMENT, SF_STR_ARTIST, SF_STR_ALBUM, SF_STR_GENRE})
        add(sf_get_string(f, id));
    SF_BROADCAST_INFO bext{};
    if (sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE) {
        // The description is a fixed-size field that may lack a terminating zero, hence the
        // bounded length. Text already contained in the collected strings is not added again.
        std::string d(bext.description, strnlen(bext.description, sizeof bext.description));
        if (desc.find(d) == std::string::npos) add(d.c_str());
    }
    info.description = desc;

    const std::uint32_t ch = info.channels;
    const std::uint64_t frames = info.frames;
    // Short sounds get one bucket per frame, so 300 frames give 300 buckets. The minimum of 1
    // keeps the array usable when the header reports no frames.
    info.peak_count =
        static_cast<std::uint16_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(kPeakBuckets, frames)));
    info.peaks.assign(static_cast<std::size_t>(ch) * info.peak_count, 0.0f);
    FeatureAccumulator acc(info.sample_rate);
    const std::uint64_t feature_frames = static_cast<std::uint64_t>(kFeatureSeconds * info.sample_rate);

    constexpr std::size_t kBlock = 4096;
    std::vector<float> block(kBlock * ch);
    std::uint64_t done = 0;
    while (true) {
        sf_count_t got = sf_readf_float(f, block.data(), kBlock);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            const std::uint64_t frame = done + static_cast<std::uint64_t>(i);
            // Maps a frame to its share of the announced length: of 2000 frames, frame 1999 lands
            // in 1999 * 800 / 2000 = 799. The clamp holds frames beyond the announced length in
            // the last bucket.
            const std::size_t bucket = frames ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                    info.peak_count - 1, frame * info.peak_count / frames))
                                              : 0;
            float mono = 0;
            for (std::uint32_t c = 0; c < ch; ++c) {
                float s = block[static_cast<std::size_t>(i) * ch + c];
                // One NaN or infinity would spread through the sums and the FFT into the whole
                // feature vector.
                if (!std::isfinite(s)) s = 0;
                mono += s;
                float& p = info.peaks[static_cast<std::size_t>(c) * info.peak_count + bucket];
                p = std::max(p, std::min(1.0f, std::fabs(s)));
            }
            if (frame < feature_frames) acc.push(mono / static_cast<float>(ch));
        }
        done += static_cast<std::uint64_t>(got);
    }
    if (done == 0) return err("no audio frames");
    // The decoded count replaces the header's count before the duration is derived from it.
    if (done != info.frames) info.frames = done;
    info.duration = static_cast<double>(info.frames) / info.sample_rate;
    info.features = acc.finish(info.duration);
    return info;
}

}  // namespace

bool is_audio_path(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".wav" || ext == ".wave" || ext == ".flac" || ext == ".aif" || ext == ".aiff" ||
           ext == ".aifc";
}

Result<AudioInfo> probe_file(const std::filesystem::path& p) {
    SF_INFO sfi{};
    // For reading, libsndfile expects a zeroed format field, hence the empty initialiser above.
    SndPtr f(sf_open(p.c_str(), SFM_READ, &sfi));
    if (!f) return err(std::string("cannot open: ") + sf_strerror(nullptr));
    return analyse(f.get(), sfi);
}

Result<AudioInfo> probe_memory(std::string_view bytes) {
    // Declared before the handle, so it is destroyed after it; closing may still use the
    // callbacks.
    MemSource src{bytes, 0};
    SF_VIRTUAL_IO io{mem_len, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO sfi{};
    SndPtr f(sf_open_virtual(&io, SFM_READ, &sfi, &src));
    if (!f) return err(std::string("not a readable audio file: ") + sf_strerror(nullptr));
    return analyse(f.get(), sfi);
}

double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += static_cast<double>(a[i]) * b[i];
        na += static_cast<double>(a[i]) * a[i];
        nb += static_cast<double>(b[i]) * b[i];
    }
    // A vector of zeros has no direction, so it scores 0 instead of dividing by zero.
    if (na <= 0 || nb <= 0) return 0;
    return dot / std::sqrt(na * nb);
}

std::string floats_to_blob(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u;
        std::memcpy(&u, &v[i], 4);
        // Shifting fixes the byte order on any host: 1.0f is 0x3F800000 and is written as 00 00 80
        // 3F.
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
    }
    return out;
}

std::vector<float> blob_to_floats(const void* data, std::size_t bytes) {
    // Rounds down, so up to three trailing bytes are ignored: 10 bytes give two floats.
    std::vector<float> v(bytes / 4);
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u = 0;
        for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(p[i * 4 + b]) << (8 * b);
        std::memcpy(&v[i], &u, 4);
    }
    return v;
}

}  // namespace velmo::standin
