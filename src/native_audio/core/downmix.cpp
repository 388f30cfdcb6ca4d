/*
 * Works out how source channels are mixed onto an output device, as gain matrices with one row per
 * output and one column per input, and applies such matrices to samples. A VoicePlan is chosen
 * first from the device layout and the user's preferences. It is then passed, with the same layout
 * and channel count, to mix_matrix for one direct source-to-device matrix, or to
 * resolve_channel_plan for a source-to-voices matrix and a voices-to-device matrix. Both mix by
 * speaker position where the layouts allow it and otherwise by channel count alone. Nothing is
 * kept between calls.
 */
#include "native_audio/core/downmix.hpp"

#include <algorithm>
#include <array>

#include "util/thread.hpp"

namespace velmo::native_audio {
namespace {

using S = formats::Speaker;
// Stands for "no such channel". It is no valid row, so it has to be tested before it is used as an
// index into a matrix.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t first_of(std::span<const formats::Speaker> codes, formats::Speaker s) {
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == s) return i;
    return kNone;
}

// True when no position occurs twice and both FL and FR are there.
bool usable(std::span<const formats::Speaker> codes) {
    // One counter per named position, indexed by the enum's value, so a positioned Speaker must
    // have a value below 11. Unpositioned is skipped before the lookup because several channels
    // may carry it without being duplicates.
    std::array<int, 11> seen{};
    for (auto c : codes) {
        if (c == S::Unpositioned) continue;
        if (++seen[static_cast<std::size_t>(c)] > 1) return false;
    }
    return seen[static_cast<std::size_t>(S::FL)] == 1 && seen[static_cast<std::size_t>(S::FR)] == 1;
}

std::size_t positioned_count(std::span<const formats::Speaker> codes) {
    return static_cast<std::size_t>(
        std::count_if(codes.begin(), codes.end(), [](S c) { return c != S::Unpositioned; }));
}

// The two sides must differ as well as be in range: copy_row overwrites, so with {3, 3} the right
// row would replace the left one.
bool pair_fits(StereoPair p, std::size_t channels) {
    return p.left != p.right && p.left < channels && p.right < channels;
}

// Overwrites the target row instead of adding to it. With unequal widths only the shared columns
// are copied and the rest of the target row keeps its values.
void copy_row(const MixMatrix& from, std::size_t from_row, MixMatrix& to, std::size_t to_row) {
    const std::size_t n = std::min(from.cols, to.cols);
    for (std::size_t c = 0; c < n; ++c) to.at(to_row, c) = from.at(from_row, c);
}

// The fold of a source onto two voices: by position when the layout allows it, else by count.
MixMatrix stereo_fold_or_count(const formats::SourceLayout& layout, std::size_t source_channels) {
    // There is no positional fold for sources of one or two channels, refused layouts, declared
    // layouts of the wrong length and plain quads. Those take the count rules, which also give two
    // rows here.
    if (auto fold = stereo_fold_matrix(layout, source_channels)) return std::move(*fold);
    return downmix_matrix(source_channels, 2);
}

}  // namespace

// The device's own FL and FR win over the preferred pair, but only if the layout covers every
// channel and is usable: a device of FC, FL, FR gives {1, 2}. The last resort {0, 1} is returned
// even for a device with fewer than two channels, so callers must check the channel count before
// using the pair as rows.
StereoPair pick_stereo_pair(const DeviceLayout& device, bool use_layout, StereoPair preferred,
                            std::size_t device_channels) {
    if (use_layout && device && device->size() == device_channels) {
        const auto codes = formats::speaker_codes(*device);
        if (usable(codes)) return {first_of(codes, S::FL), first_of(codes, S::FR)};
    }
    if (pair_fits(preferred, device_channels)) return preferred;
    return {0, 1};
}

VoicePlan output_voice_plan(const DeviceLayout& device, bool surround_preference, StereoPair preferred,
                            std::size_t device_channels) {
    VoicePlan plan;
    // Without the surround preference the layout is ignored for the pair too, even when it is
    // complete, so the preferred pair decides.
    if (!device || device->size() != device_channels || !surround_preference) {
        plan.stereo_pair = pick_stereo_pair(device, false, preferred, device_channels);
        return plan;
    }
    plan.stereo_pair = pick_stereo_pair(device, true, preferred, device_channels);
    const auto codes = formats::speaker_codes(*device);
    // Only positioned channels get a voice. A device with FL FR FC LFE BL BR and two unpositioned
    // channels has 8 channels but a voice_width of 6. An unusable layout leaves surround unset,
    // and the pair has then already fallen back to the preferred one.
    if (usable(codes)) {
        plan.voice_width = positioned_count(codes);
        plan.surround = true;
    }
    return plan;
}

// Builds the matrix in two passes, surround positions first and then the rest, both adding into a
// zero matrix so that several sources can meet in one output. FL and FR are the fallback targets
// for everything else, so a device without both gets an all-zero matrix.
MixMatrix position_mix_matrix(std::span<const formats::Speaker> source,
                              std::span<const formats::Speaker> device) {
    MixMatrix m = MixMatrix::zero(device.size(), source.size());
    const std::size_t fl = first_of(device, S::FL), fr = first_of(device, S::FR);
    if (device.empty() || fl == kNone || fr == kNone) return m;
    const std::size_t bl = first_of(device, S::BL), br = first_of(device, S::BR);
    const std::size_t sl = first_of(device, S::SL), sr = first_of(device, S::SR);
    const std::size_t flc = first_of(device, S::FLC), frc = first_of(device, S::FRC);
    const std::size_t fc = first_of(device, S::FC), lfe = first_of(device, S::LFE),
                      bc = first_of(device, S::BC);
    // A pair counts only when both sides exist. A lone BL is treated as no back pair, which keeps
    // left and right sources symmetrical.
    const bool back = bl != kNone && br != kNone;
    const bool side = sl != kNone && sr != kNone;
    const bool wide = flc != kNone && frc != kNone;

    // Surround sources first: each takes one target, and a target shared by several splits the power.
    if (back || side) {
        // The targets are collected before any gain is written, because the gain depends on how
        // many sources share the target. An eight-channel source with both BL/BR and SL/SR on a
        // device with only BL/BR sends two sources to each back channel, so each enters at
        // kMixHalfPower; with side channels as well, each has its own target and stays at
        // kMixUnity.
        std::vector<std::size_t> target(source.size(), kNone);
        std::vector<int> shared(device.size(), 0);
        for (std::size_t c = 0; c < source.size(); ++c) {
            switch (source[c]) {
                case S::BL:
                    target[c] = back ? bl : sl;
                    break;
                case S::BR:
                    target[c] = back ? br : sr;
                    break;
                case S::SL:
                    target[c] = side ? sl : bl;
                    break;
                case S::SR:
                    target[c] = side ? sr : br;
                    break;
                default:
                    // Continues the loop rather than leaving the switch, so the count below is
                    // never indexed with kNone.
                    continue;
            }
            ++shared[target[c]];
        }
        for (std::size_t c = 0; c < source.size(); ++c)
            if (target[c] != kNone) m.at(target[c], c) += shared[target[c]] > 1 ? kMixHalfPower : kMixUnity;
    } else {
        // With neither pair on the device, back and side sources alike fold into the front channel
        // of their own side.
        for (std::size_t c = 0; c < source.size(); ++c) {
            if (source[c] == S::BL || source[c] == S::SL) m.at(fl, c) += kMixHalfPower;
            if (source[c] == S::BR || source[c] == S::SR) m.at(fr, c) += kMixHalfPower;
        }
    }

    for (std::size_t c = 0; c < source.size(); ++c) {
        switch (source[c]) {
            case S::FL:
                m.at(fl, c) += kMixUnity;
                break;
            case S::FR:
                m.at(fr, c) += kMixUnity;
                break;
            case S::FC:
                if (fc != kNone) {
                    m.at(fc, c) += kMixUnity;
                } else {
                    m.at(fl, c) += kMixHalfPower;
                    m.at(fr, c) += kMixHalfPower;
                }
                break;
            case S::LFE:
                if (lfe != kNone) {
                    m.at(lfe, c) += kMixUnity;
                } else {
                    m.at(fl, c) += kMixLfe;
                    m.at(fr, c) += kMixLfe;
                }
                break;
            case S::BC:
                // Without a back centre the channel is spread over the back pair, then the side
                // pair, then the fronts. It is not counted in `shared`, so a BL source that has
                // the back channel to itself keeps kMixUnity when BC is added there.
                if (bc != kNone) {
                    m.at(bc, c) += kMixUnity;
                } else if (back || side) {
                    m.at(back ? bl : sl, c) += kMixHalfPower;
                    m.at(back ? br : sr, c) += kMixHalfPower;
                } else {
                    m.at(fl, c) += kMixHalfPower;
                    m.at(fr, c) += kMixHalfPower;
                }
                break;
            case S::FLC:
            case S::FRC: {
                const bool left = source[c] == S::FLC;
                if (wide) {
                    m.at(left ? flc : frc, c) += kMixUnity;
                    break;
                }
                // Without both wide channels, the source is placed between its own front and the
                // centre.
                m.at(left ? fl : fr, c) += kMixHalfPower;
                if (fc != kNone) {
                    m.at(fc, c) += kMixHalfPower;
                } else {
                    // No centre either, so that share goes to both fronts. For FLC the left output
                    // ends up with kMixHalfPower + kMixCentreFold and the right with
                    // kMixCentreFold alone, which is why these lines add instead of assigning.
                    m.at(fl, c) += kMixCentreFold;
                    m.at(fr, c) += kMixCentreFold;
                }
                break;
            }
            default:
                break;  // surround positions were placed above; unpositioned never reaches here
        }
    }
    return m;
}

// Mixes by channel count alone, assuming a fixed channel order. Only the first two rows are ever
// filled; further outputs stay silent, and routed_downmix_matrix moves the two rows where they
// belong.
MixMatrix downmix_matrix(std::size_t inputs, std::size_t outputs) {
    MixMatrix m = MixMatrix::zero(outputs, inputs);
    const std::size_t d = std::min<std::size_t>(outputs, 2);
    if (inputs == d) {
        for (std::size_t i = 0; i < inputs; ++i) m.at(i, i) = kMixUnity;
    } else if (inputs == 1 && outputs >= 2) {
        m.at(0, 0) = kMixUnity;
        m.at(1, 0) = kMixUnity;
    } else if (inputs == 2 && outputs == 1) {
        m.at(0, 0) = kMixHalf;
        m.at(0, 1) = kMixHalf;
    } else if (inputs == 4 && outputs == 1) {
        for (std::size_t c = 0; c < 4; ++c) m.at(0, c) = kMixQuarter;
    } else if (inputs == 4 && outputs >= 2) {
        // Four channels are read as front left, front right, rear left, rear right, so even inputs
        // go left and odd inputs go right.
        m.at(0, 0) = kMixHalf;
        m.at(0, 2) = kMixHalf;
        m.at(1, 1) = kMixHalf;
        m.at(1, 3) = kMixHalf;
    } else if (inputs == 6 && outputs == 1) {
        // Same channel order as the six-channel stereo case below, LFE left out. The centre gets
        // more weight than each front.
        const float row[6] = {kMixHalfPower, kMixHalfPower, kMixUnity, 0.0f, kMixHalf, kMixHalf};
        for (std::size_t c = 0; c < 6; ++c) m.at(0, c) = row[c];
    } else if (inputs == 6 && outputs >= 2) {
        // L R C LFE Ls Rs; the LFE column stays zero.
        m.at(0, 0) = kMixUnity;
        m.at(0, 2) = kMixHalfPower;
        m.at(0, 4) = kMixHalfPower;
        m.at(1, 1) = kMixUnity;
        m.at(1, 2) = kMixHalfPower;
        m.at(1, 5) = kMixHalfPower;
    } else {
        // Counts without a rule of their own, such as 3, 5 or 8, pass only their first two
        // channels, or just the first on a mono output. The other inputs are dropped.
        for (std::size_t i = 0; i < std::min(inputs, d); ++i) m.at(i, i) = kMixUnity;
    }
    return m;
}

MixMatrix routed_downmix_matrix(std::size_t inputs, std::size_t outputs, StereoPair pair) {
    MixMatrix start = downmix_matrix(inputs, outputs);
    if (outputs <= 1 || !pair_fits(pair, outputs)) return start;
    // A fresh zero matrix, not a swap in place: rows 0 and 1 must fall silent when the pair lies
    // elsewhere, and a reversed pair {1, 0} must not overwrite a row still to be read. With the
    // pair {4, 5} on 8 outputs, only rows 4 and 5 carry sound.
    MixMatrix m = MixMatrix::zero(outputs, inputs);
    copy_row(start, 0, m, pair.left);
    copy_row(start, 1, m, pair.right);
    return m;
}

// Folds a source of more than two channels to left and right by position. An empty result is no
// failure; it tells the caller to use the count rules instead.
std::optional<MixMatrix> stereo_fold_matrix(const formats::SourceLayout& layout,
                                            std::size_t source_channels) {
    if (source_channels <= 2) return std::nullopt;
    std::optional<std::vector<formats::Speaker>> positions;
    switch (layout.kind) {
        case formats::SourceLayout::Kind::Absent:
            positions = formats::default_surround_layout(source_channels);
            break;
        case formats::SourceLayout::Kind::Refused:
            return std::nullopt;
        case formats::SourceLayout::Kind::Declared:
            // A declared list that does not name every channel cannot be matched to columns, so it
            // is ignored.
            if (layout.speakers.size() == source_channels) positions = layout.speakers;
            break;
    }
    if (!positions) return std::nullopt;
    const std::vector<formats::Speaker> quad_back{S::FL, S::FR, S::BL, S::BR},
        quad_side{S::FL, S::FR, S::SL, S::SR};
    // Quads in these exact orders are left to downmix_matrix, which weights all four channels with
    // kMixHalf. The positional mix would give fronts kMixUnity and rears kMixHalfPower. Another
    // order, such as FL BL FR BR, does not match and is folded by position.
    if (*positions == quad_back || *positions == quad_side) return std::nullopt;
    const std::array<formats::Speaker, 2> stereo{S::FL, S::FR};
    return position_mix_matrix(*positions, stereo);
}

// Decides whether source and device can be matched position by position. An empty result sends the
// caller to the stereo fold or the count rules.
std::optional<std::vector<formats::Speaker>> resolve_source_layout(const formats::SourceLayout& layout,
                                                                   std::size_t source_channels,
                                                                   const DeviceLayout& device,
                                                                   std::size_t device_channels,
                                                                   bool surround) {
    if (!surround || !device || device->size() != device_channels || source_channels <= 2)
        return std::nullopt;
    // A device with just two positioned channels is stereo in effect, so it gets the stereo fold
    // with its quad exception rather than the positional mix.
    if (positioned_count(formats::speaker_codes(*device)) == 2) return std::nullopt;
    switch (layout.kind) {
        case formats::SourceLayout::Kind::Absent:
            return formats::default_surround_layout(source_channels);
        case formats::SourceLayout::Kind::Declared:
            if (layout.speakers.size() == source_channels) return layout.speakers;
            return std::nullopt;
        case formats::SourceLayout::Kind::Refused:
            return std::nullopt;
    }
    return std::nullopt;
}

MixMatrix mix_matrix(const formats::SourceLayout& layout, std::size_t source_channels,
                     const DeviceLayout& device, std::size_t device_channels, const VoicePlan& plan) {
    if (auto resolved =
            resolve_source_layout(layout, source_channels, device, device_channels, plan.surround)) {
        if (!device) util::panic("resolved implies a layout");
        return position_mix_matrix(*resolved, formats::speaker_codes(*device));
    }
    // The fold has two rows and needs two outputs; a mono device goes on to the count rules, which
    // have mono gains of their own.
    if (device_channels >= 2) {
        if (auto fold = stereo_fold_matrix(layout, source_channels)) {
            const StereoPair pair =
                pair_fits(plan.stereo_pair, device_channels) ? plan.stereo_pair : StereoPair{};
            MixMatrix m = MixMatrix::zero(device_channels, source_channels);
            copy_row(*fold, 0, m, pair.left);
            copy_row(*fold, 1, m, pair.right);
            return m;
        }
    }
    return routed_downmix_matrix(source_channels, device_channels, plan.stereo_pair);
}

// Splits the mix in two so that processing can run on the voices in between: `voice` turns source
// channels into voices and `route` sends voices to device channels. The plan must come from
// output_voice_plan for this same device, since the surround branch relies on its layout and pair.
ChannelPlan resolve_channel_plan(const formats::SourceLayout& layout, std::size_t source_channels,
                                 const DeviceLayout& device, std::size_t device_channels,
                                 const VoicePlan& plan) {
    ChannelPlan out;
    if (plan.surround) {
        if (!device) util::panic("active implies a layout");
        const auto codes = formats::speaker_codes(*device);
        std::vector<std::size_t> voices;  // device channel of each voice
        // Voices are numbered in device order with unpositioned channels left out. A device of FL,
        // unpositioned, FR, BL, BR gives voices {0, 2, 3, 4}, so voice 1 feeds device channel 2.
        for (std::size_t i = 0; i < codes.size() && i < device_channels; ++i)
            if (codes[i] != S::Unpositioned) voices.push_back(i);
        out.route = MixMatrix::zero(device_channels, std::max<std::size_t>(voices.size(), 1));
        for (std::size_t k = 0; k < voices.size(); ++k) out.route.at(voices[k], k) = kMixUnity;

        out.voice = MixMatrix::zero(voices.size(), source_channels);
        if (auto resolved = resolve_source_layout(layout, source_channels, device, device_channels, true)) {
            const MixMatrix pos = position_mix_matrix(*resolved, codes);
            // The positional matrix has a row per device channel, so rows are picked by each
            // voice's channel. Nothing is lost, as unpositioned channels have all-zero rows.
            for (std::size_t k = 0; k < voices.size(); ++k) copy_row(pos, voices[k], out.voice, k);
        } else {
            const MixMatrix fold = stereo_fold_or_count(layout, source_channels);
            // The pair holds device channel numbers while the rows of `voice` are voice numbers,
            // so it has to be translated. With two unpositioned channels ahead of FL and FR, the
            // pair {2, 3} becomes voices 0 and 1. Unless both are found, the voice matrix stays
            // zero.
            const auto lv = std::find(voices.begin(), voices.end(), plan.stereo_pair.left);
            const auto rv = std::find(voices.begin(), voices.end(), plan.stereo_pair.right);
            if (lv != voices.end() && rv != voices.end()) {
                copy_row(fold, 0, out.voice, static_cast<std::size_t>(lv - voices.begin()));
                copy_row(fold, 1, out.voice, static_cast<std::size_t>(rv - voices.begin()));
            }
        }
        return out;
    }
    if (device_channels > 1) {
        out.voice = stereo_fold_or_count(layout, source_channels);
        // The source is already down to two voices, so this only places them on the chosen pair at
        // kMixUnity.
        out.route = routed_downmix_matrix(2, device_channels, plan.stereo_pair);
        return out;
    }
    // A mono device still gets two voices, but the whole mix goes into voice 0 and voice 1 stays
    // silent. Mixing straight to one channel keeps the mono gains of downmix_matrix instead of
    // folding to stereo first.
    const MixMatrix mono = downmix_matrix(source_channels, 1);
    out.voice = MixMatrix::zero(2, source_channels);
    copy_row(mono, 0, out.voice, 0);
    out.route = MixMatrix::zero(1, 2);
    out.route.at(0, 0) = kMixUnity;
    return out;
}

// Mixes one interleaved frame: `in` holds m.cols samples and `out` receives m.rows. The buffers
// must not overlap, because each row reads the inputs again after earlier outputs were written.
// Skipping zero gains also keeps a NaN or infinity in an unused channel out of the sum.
void apply_mix_frame(const MixMatrix& m, const float* in, float* out) {
    for (std::size_t r = 0; r < m.rows; ++r) {
        const float* k = m.coeffs.data() + r * m.cols;
        float acc = 0.0f;
        for (std::size_t c = 0; c < m.cols; ++c)
            if (k[c] != 0.0f) acc += k[c] * in[c];
        out[r] = acc;
    }
}

// Same mix for separate channel buffers, with m.cols inputs and m.rows outputs of `frames` samples
// each. An output must not overlap any input: the pointers are declared __restrict, and later rows
// read the inputs again.
void apply_mix_planar(const MixMatrix& m, const float* const* in, float* const* out, std::size_t frames) {
    for (std::size_t r = 0; r < m.rows; ++r) {
        float* __restrict o = out[r];
        const float* k = m.coeffs.data() + r * m.cols;
        // Up to four used inputs per pass over the output, so a typical fold writes each output once.
        float g[4];
        const float* src[4];
        std::size_t n = 0;
        bool first = true;
        auto flush = [&] {
            const float g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3];
            const float* __restrict i0 = src[0];
            const float* __restrict i1 = src[1];
            const float* __restrict i2 = src[2];
            const float* __restrict i3 = src[3];
            // The first batch of a row overwrites the output (cases 1 to 4) and later ones add to
            // it (5 to 8), so old buffer contents never leak in. Six used inputs run case 4 and
            // then, with two left, case 6.
            switch (n + (first ? 0 : 4)) {
                case 1:
                    for (std::size_t f = 0; f < frames; ++f) o[f] = g0 * i0[f];
                    break;
                case 2:
                    for (std::size_t f = 0; f < frames; ++f) o[f] = g0 * i0[f] + g1 * i1[f];
                    break;
                case 3:
                    for (std::size_t f = 0; f < frames; ++f) o[f] = g0 * i0[f] + g1 * i1[f] + g2 * i2[f];
                    break;
                case 4:
                    for (std::size_t f = 0; f < frames; ++f)
                        o[f] = g0 * i0[f] + g1 * i1[f] + g2 * i2[f] + g3 * i3[f];
                    break;
                case 5:
                    for (std::size_t f = 0; f < frames; ++f) o[f] = o[f] + g0 * i0[f];
                    break;
                case 6:
                    for (std::size_t f = 0; f < frames; ++f) o[f] = o[f] + g0 * i0[f] + g1 * i1[f];
                    break;
                case 7:
                    for (std::size_t f = 0; f < frames; ++f)
                        o[f] = o[f] + g0 * i0[f] + g1 * i1[f] + g2 * i2[f];
                    break;
                case 8:
                    for (std::size_t f = 0; f < frames; ++f)
                        o[f] = o[f] + g0 * i0[f] + g1 * i1[f] + g2 * i2[f] + g3 * i3[f];
                    break;
                default:
                    break;
            }
            first = false;
            n = 0;
        };
        for (std::size_t c = 0; c < m.cols; ++c) {
            if (k[c] == 0.0f) continue;
            g[n] = k[c];
            src[n] = in[c];
            if (++n == 4) flush();
        }
        // Handles the remaining one to three inputs. After an exact multiple of four, n is already
        // 0 and nothing is added twice.
        if (n > 0) flush();
        // `first` is still set only if the row had no used input, and such an output must be
        // cleared explicitly because no batch has written it.
        if (first) std::fill(o, o + frames, 0.0f);
    }
}

}  // namespace velmo::native_audio
