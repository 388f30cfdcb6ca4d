#include "native_audio/io/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace velmo::native_audio {
namespace {

// Owns one converter configured with the shared settings.
class Converter {
  public:
    Converter(std::uint32_t from, std::uint32_t to, unsigned channels) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        q.passband_end = kResamplePassbandEnd;
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_error_t e = nullptr;
        s_ = soxr_create(static_cast<double>(from), static_cast<double>(to), channels, &e, &io, &q, &rt);
        if (e) {
            error_ = e;
            if (s_) soxr_delete(s_);
            s_ = nullptr;
        } else if (!s_) {
            error_ = "no converter";
        }
    }
    ~Converter() {
        if (s_) soxr_delete(s_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return s_ != nullptr; }
    const std::string& error() const { return error_; }

    // Feeds `frames` frames from `in` (empty: flush) and appends the output to `out` at `produced`.
    // Output past `want` frames is not needed: once the buffer is full beyond it, the rest of the
    // input is left unread. The buffer grows only when it is full short of `want`. Returns the number
    // of output frames produced, or the converter's error text.
    Result<std::uint64_t> run(const std::vector<const float*>& in, std::uint64_t frames, ChannelBuffers& out,
                              std::uint64_t& produced, std::uint64_t want) {
        const std::size_t nch = out.size();
        inp_.resize(nch);
        outp_.resize(nch);
        std::uint64_t total_out = 0;
        std::uint64_t consumed = 0;
        const bool flush = in.empty();
        for (;;) {
            std::uint64_t room = out[0].size() - produced;
            if (room == 0) {
                if (produced >= want) break;
                const std::uint64_t grow = std::max<std::uint64_t>(want - produced, 8192);
                for (auto& ch : out) ch.resize(ch.size() + grow);
                room = out[0].size() - produced;
            }
            for (std::size_t c = 0; c < nch; ++c) {
                inp_[c] = flush ? nullptr : static_cast<const void*>(in[c] + consumed);
                outp_[c] = out[c].data() + produced;
            }
            std::size_t idone = 0, odone = 0;
            soxr_error_t e =
                soxr_process(s_, flush ? nullptr : static_cast<soxr_in_t>(inp_.data()),
                             flush ? 0 : static_cast<std::size_t>(frames - consumed), &idone,
                             static_cast<soxr_out_t>(outp_.data()), static_cast<std::size_t>(room), &odone);
            if (e) return err(std::string(e));
            consumed += idone;
            produced += odone;
            total_out += odone;
            if (odone == room) continue;  // a full buffer: more may be waiting
            if (flush || consumed >= frames) break;
        }
        return total_out;
    }

  private:
    soxr_t s_ = nullptr;
    std::string error_;
    std::vector<const void*> inp_;  // per-call channel pointers, kept to spare an allocation per block
    std::vector<void*> outp_;
};

void fit_to(ChannelBuffers& out, std::uint64_t drop, std::uint64_t produced, std::uint64_t frames) {
    for (auto& ch : out) {
        std::uint64_t have = produced > drop ? produced - drop : 0;
        if (drop > 0) {
            std::uint64_t n =
                std::min<std::uint64_t>(have, ch.size() - std::min<std::uint64_t>(drop, ch.size()));
            std::copy_n(ch.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(drop, ch.size())), n,
                        ch.begin());
        }
        // Frames past what the converter produced hold zeros from the resize; clear stale ones.
        if (have < frames) {
            ch.resize(std::max<std::uint64_t>(ch.size(), frames));
            std::fill(ch.begin() + static_cast<std::ptrdiff_t>(have),
                      ch.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
        }
        ch.resize(frames);
    }
}

// Points `in` at frames [pos, pos + take) of every channel: straight into the channel where it holds
// the whole block, else into that channel's scratch block, padded with silence.
void point_at_block(const ChannelBuffers& channels, std::uint64_t pos, std::uint64_t take,
                    std::vector<std::vector<float>>& block, std::vector<const float*>& in) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
        const auto& src = channels[c];
        if (take == kResampleInputBlock && src.size() >= pos + take) {
            in[c] = src.data() + pos;
            continue;
        }
        auto& b = block[c];
        std::fill(b.begin(), b.end(), 0.0f);
        if (src.size() > pos) {
            std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(pos),
                        std::min<std::uint64_t>(take, src.size() - pos), b.begin());
        }
        in[c] = b.data();
    }
}

}  // namespace

std::uint64_t resampled_length(std::uint64_t n, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == 0) return 0;
    double v =
        std::round(static_cast<double>(n) * (static_cast<double>(to_rate) / static_cast<double>(from_rate)));
    std::uint64_t out;
    if (!(v > 0.0)) {
        out = 0;
    } else if (v >= 18446744073709551615.0) {
        out = std::numeric_limits<std::uint64_t>::max();
    } else {
        out = static_cast<std::uint64_t>(v);
    }
    return std::max<std::uint64_t>(out, 1);
}

Result<ChannelBuffers> resample_channels(ChannelBuffers channels, std::uint32_t from_rate,
                                         std::uint32_t to_rate) {
    if (from_rate == to_rate || channels.empty() || channels[0].empty()) return channels;
    if (from_rate == 0 || to_rate == 0) {
        return err(fmt::format("resample: invalid rate ({} -> {} Hz)", from_rate, to_rate));
    }
    const std::uint64_t n = channels[0].size();
    const std::uint64_t out_frames = resampled_length(n, from_rate, to_rate);
    Converter conv(from_rate, to_rate, static_cast<unsigned>(channels.size()));
    if (!conv.ok()) return err("resampler init failed: " + conv.error());

    ChannelBuffers out(channels.size());
    for (auto& ch : out) ch.assign(out_frames + kResampleInputBlock, 0.0f);

    // Channels shorter than the first read as zeros past their end.
    std::vector<std::vector<float>> block(channels.size(), std::vector<float>(kResampleInputBlock, 0.0f));
    std::vector<const float*> in(channels.size());
    std::uint64_t produced = 0;
    // Channels of one length (the usual case) go to the converter in one piece: its output does not
    // depend on how the input is cut, and one call spares the per-call cost.
    const bool uniform =
        std::all_of(channels.begin(), channels.end(), [&](const auto& ch) { return ch.size() >= n; });
    if (uniform) {
        for (std::size_t c = 0; c < channels.size(); ++c) in[c] = channels[c].data();
        auto r = conv.run(in, n, out, produced, out_frames);
        if (!r) return err("resample failed: " + r.error());
    }
    for (std::uint64_t pos = 0; !uniform && pos < n; pos += kResampleInputBlock) {
        const std::uint64_t take = std::min<std::uint64_t>(kResampleInputBlock, n - pos);
        point_at_block(channels, pos, take, block, in);
        // The last block is fed as it stands (a partial block) so that the converter's own end
        // handling decides the tail; what follows the input is silence either way.
        auto r = conv.run(in, take, out, produced, out_frames);
        if (!r) return err("resample failed: " + r.error());
    }
    // The converter removes its own delay; flush until the requested length is there.
    while (produced < out_frames) {
        auto r = conv.run({}, 0, out, produced, out_frames);
        if (!r) return err("resample flush failed: " + r.error());
        if (r.value() == 0) break;
    }
    channels.clear();
    fit_to(out, 0, produced, out_frames);
    return out;
}

Result<ChannelBuffers> resample_segment(const ChannelBuffers& channels, std::uint64_t pre, std::uint64_t span,
                                        std::uint64_t out_frames, std::uint32_t from_rate,
                                        std::uint32_t to_rate) {
    if (from_rate == to_rate) {
        ChannelBuffers out(channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const auto& src = channels[c];
            auto& dst = out[c];
            dst.assign(out_frames, 0.0f);
            if (src.size() > pre) {
                std::uint64_t n = std::min<std::uint64_t>({src.size() - pre, span, out_frames});
                std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(pre), n, dst.begin());
            }
        }
        return out;
    }
    if (channels.empty() || channels[0].empty()) return err("empty segment input");
    if (from_rate == 0 || to_rate == 0) {
        return err(fmt::format("resampler init failed: invalid rate ({} -> {} Hz)", from_rate, to_rate));
    }
    const std::uint64_t n = channels[0].size();
    const std::uint64_t pre_out =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(pre) * to_rate) / from_rate);
    const std::uint64_t need = out_frames + pre_out;
    Converter conv(from_rate, to_rate, static_cast<unsigned>(channels.size()));
    if (!conv.ok()) return err("resampler init failed: " + conv.error());

    ChannelBuffers out(channels.size());
    for (auto& ch : out) ch.assign(need + kResampleInputBlock, 0.0f);
    std::vector<std::vector<float>> block(channels.size(), std::vector<float>(kResampleInputBlock, 0.0f));
    std::vector<const float*> in(channels.size());
    std::uint64_t produced = 0;
    for (std::uint64_t pos = 0; pos < n && produced < need; pos += kResampleInputBlock) {
        const std::uint64_t take = std::min<std::uint64_t>(kResampleInputBlock, n - pos);
        point_at_block(channels, pos, take, block, in);
        auto r = conv.run(in, take, out, produced, need);
        if (!r) return err("segment resample failed: " + r.error());
    }
    while (produced < need) {
        auto r = conv.run({}, 0, out, produced, need);
        if (!r) return err("segment resample flush failed: " + r.error());
        if (r.value() == 0) break;
    }
    fit_to(out, pre_out, produced, out_frames);
    return out;
}

}  // namespace velmo::native_audio
