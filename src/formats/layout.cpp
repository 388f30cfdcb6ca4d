/*
 * Works out which speaker each channel feeds, for source files and for output devices, and puts
 * layouts into short text. Source layouts come from a WAVE channel mask or from the default order
 * for a FLAC channel count, and end as declared, absent or refused. Device layouts come from a
 * wave format or a channel layout blob; both are turned into raw codes, normalised, and padded to
 * the device's channel count. The labels are built from speaker_codes, which first drops speakers
 * whose left or right partner is not there.
 */
#include "formats/layout.hpp"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "formats/riff.hpp"

namespace velmo::formats {
namespace {

using S = Speaker;
using R = RawSpeaker;

// Does no bounds check of its own; each caller tests the size of the span before it reads.
std::uint16_t rd16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

constexpr std::uint16_t kExtensible = 0xFFFE;

// WAVE_FORMAT_EXTENSIBLE speaker bits 0..10.
constexpr std::array<RawSpeaker, 11> kMaskBits = {R::FL,  R::FR,  R::FC, R::LFE, R::BL, R::BR,
                                                  R::FLC, R::FRC, R::BC, R::SL,  R::SR};

bool has(std::span<const Speaker> codes, Speaker s) {
    for (auto c : codes)
        if (c == s) return true;
    return false;
}

// Gives the other half of a left/right pair. A speaker outside the three pairs returns itself,
// which speaker_codes takes to mean that no partner is needed.
Speaker partner(Speaker s) {
    switch (s) {
        case S::BL:
            return S::BR;
        case S::BR:
            return S::BL;
        case S::SL:
            return S::SR;
        case S::SR:
            return S::SL;
        case S::FLC:
            return S::FRC;
        case S::FRC:
            return S::FLC;
        default:
            return s;
    }
}

// Labels of an AudioChannelLayout to raw codes.
RawSpeaker raw_from_label(std::uint32_t label) {
    // Some speakers have two labels, for example 10 and 55 for side left. Labels 5 and 6 stay
    // generic, with no choice yet between back and side. Unlisted labels become Unknown and still
    // take up their channel.
    switch (label) {
        case 1:
            return R::FL;
        case 2:
            return R::FR;
        case 3:
            return R::FC;
        case 4:
            return R::LFE;
        case 5:
            return R::GenericLeft;
        case 6:
            return R::GenericRight;
        case 7:
            return R::FLC;
        case 8:
            return R::FRC;
        case 9:
            return R::BC;
        case 10:
        case 55:
            return R::SL;
        case 11:
        case 56:
            return R::SR;
        case 33:
        case 63:
            return R::BL;
        case 34:
        case 64:
            return R::BR;
        default:
            return R::Unknown;
    }
}

// Fixed label lists of the layout tags we know (FL 1, FR 2, FC 3, LFE 4, generic left 5, right 6, ...).
const std::vector<std::uint32_t>* tag_labels(std::uint32_t tag) {
    // Built once and kept until the program ends, so the returned pointer stays valid. In each row
    // the low 16 bits of the tag equal the number of labels: 0x790006 has six. Their order is the
    // channel order.
    static const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> kTags = {
        {0x640001, {42}},
        {0x650002, {1, 2}},
        {0x6C0004, {1, 2, 5, 6}},
        {0x840004, {1, 2, 5, 6}},
        {0x6D0005, {1, 2, 5, 6, 3}},
        {0x710003, {1, 2, 3}},
        {0x730004, {1, 2, 3, 9}},
        {0x750005, {1, 2, 3, 5, 6}},
        {0x790006, {1, 2, 3, 4, 5, 6}},
        {0x7D0007, {1, 2, 3, 4, 5, 6, 9}},
        {0x7E0008, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x800008, {1, 2, 3, 4, 5, 6, 33, 34}},
        {0x830003, {1, 2, 9}},
        {0x850003, {1, 2, 4}},
        {0x880004, {1, 2, 3, 4}},
        {0x910010, {1, 2, 3, 14, 10, 11, 5, 6, 13, 15, 35, 36, 44, 9, 4, 37}},
        {0xA20008, {1, 3, 2, 5, 6, 4, 10, 11}},
        {0xB90004, {1, 2, 33, 34}},
        {0xBA0005, {1, 2, 3, 33, 34}},
        {0xBB0006, {1, 2, 3, 4, 33, 34}},
        {0xBC0007, {1, 2, 3, 4, 9, 5, 6}},
        {0xBD0008, {1, 2, 3, 4, 33, 34, 5, 6}},
    };
    for (const auto& [t, labels] : kTags)
        if (t == tag) return &labels;
    return nullptr;
}

// Name of a pair-ruled layout by its positioned channels.
std::string layout_name(std::span<const Speaker> codes, std::size_t positioned) {
    const bool fc = has(codes, S::FC), lfe = has(codes, S::LFE), bc = has(codes, S::BC),
               flc = has(codes, S::FLC);
    // Counting one side is enough because speaker_codes has already removed half pairs.
    const int pairs =
        (has(codes, S::BL) ? 1 : 0) + (has(codes, S::SL) ? 1 : 0);  // pair-ruled: one implies both
    struct Row {
        std::size_t n;
        bool fc, lfe, bc, flc;
        int pairs;
        const char* name;
    };
    static constexpr Row kRows[] = {
        {2, false, false, false, false, 0, "stereo"},  {3, false, true, false, false, 0, "2.1"},
        {3, true, false, false, false, 0, "3.0"},      {4, false, false, false, false, 1, "quad"},
        {4, true, true, false, false, 0, "3.1"},       {5, true, false, false, false, 1, "5.0"},
        {6, true, true, false, false, 1, "5.1"},       {7, true, true, true, false, 1, "6.1"},
        {8, true, true, false, true, 1, "7.1(front)"}, {8, true, true, false, false, 2, "7.1"},
    };
    // All fields must match. FL, FR, FC, BL, BR, SL and SR make seven positions with a centre, no
    // LFE and two pairs; no row fits, so the name is "7pos".
    for (const auto& r : kRows)
        if (r.n == positioned && r.fc == fc && r.lfe == lfe && r.bc == bc && r.flc == flc && r.pairs == pairs)
            return r.name;
    return fmt::format("{}pos", positioned);
}

}  // namespace

std::vector<std::uint32_t> mask_bit_positions(std::uint32_t mask) {
    std::vector<std::uint32_t> bits;
    // Goes from the lowest bit up, which is the order in which channels are assigned to mask bits:
    // 0x33 gives 0, 1, 4, 5.
    for (std::uint32_t b = 0; b < 32; ++b)
        if (mask & (1u << b)) bits.push_back(b);
    return bits;
}

std::vector<RawSpeaker> channel_mask_codes(std::span<const std::uint32_t> bit_positions) {
    std::vector<RawSpeaker> out;
    out.reserve(bit_positions.size());
    // A bit beyond the table becomes Unknown instead of being left out, so the channels after it
    // keep their index.
    for (auto b : bit_positions) out.push_back(b < kMaskBits.size() ? kMaskBits[b] : R::Unknown);
    return out;
}

std::vector<Speaker> speaker_codes(const SpeakerLayout& layout) {
    std::vector<Speaker> out(layout);
    for (auto& c : out) {
        const Speaker p = partner(c);
        // A lone half of a pair loses its position but keeps its slot: FL, FR, BL becomes FL, FR,
        // Unpositioned.
        if (p != c && !has(layout, p)) c = S::Unpositioned;
    }
    return out;
}

SourceLayout layout_from_fmt_chunk(std::span<const std::uint8_t> body, std::uint64_t channels) {
    // Too short to hold the basic fields, so nothing in it can be relied on. Absent, by contrast,
    // means a readable chunk that names no speakers.
    if (body.size() < 16) return SourceLayout::refused();
    if (rd16(body, 0) != kExtensible) return SourceLayout::absent();
    // A channel count that differs from the caller's, or an extension too short to hold the mask,
    // makes the declaration contradictory and not merely absent.
    if (rd16(body, 2) != channels || body.size() < 40 || rd16(body, 16) < 22) return SourceLayout::refused();
    const std::uint32_t mask = rd32(body, 20);
    if (mask == 0) return SourceLayout::absent();
    // Each channel needs exactly one known speaker: a mask of 0x3F fits 6 channels and no other
    // count. Refusing bits from 11 up also keeps the kMaskBits lookup below in range.
    if (static_cast<std::uint64_t>(std::popcount(mask)) != channels || (mask >> 11) != 0 || channels > 11)
        return SourceLayout::refused();
    std::vector<Speaker> speakers;
    // The cast relies on both enums giving these eleven speakers the same values.
    for (auto b : mask_bit_positions(mask)) speakers.push_back(static_cast<Speaker>(kMaskBits[b]));
    return SourceLayout::declared(std::move(speakers));
}

SourceLayout layout_from_file_bytes(std::span<const std::uint8_t> bytes, std::uint64_t channels) {
    auto tag_at = [&](std::size_t at, const char* t) {
        return bytes.size() >= at + 4 && bytes[at] == std::uint8_t(t[0]) &&
               bytes[at + 1] == std::uint8_t(t[1]) && bytes[at + 2] == std::uint8_t(t[2]) &&
               bytes[at + 3] == std::uint8_t(t[3]);
    };
    if (tag_at(0, "fLaC")) {
        // FLAC fixes the speaker order by channel count, so no mask is read. A count outside 1 to
        // 8 has no default and is refused.
        auto d = default_speaker_layout(channels);
        return d ? SourceLayout::declared(std::move(*d)) : SourceLayout::refused();
    }
    if (is_riff_wave(bytes)) {
        // The fmt chunk the stream parse reads: the last whole one before the data chunk.
        const WaveChunks chunks = wave_chunks(bytes);
        if (chunks.fmt && !chunks.fmt_cut) return layout_from_fmt_chunk(chunks.fmt_body, channels);
    }
    return SourceLayout::refused();
}

std::optional<std::vector<Speaker>> default_speaker_layout(std::uint64_t channels) {
    // The order within each list is the channel order. Seven channels use a back centre and a side
    // pair, while eight use both a back and a side pair.
    switch (channels) {
        case 1:
            return std::vector<Speaker>{S::FC};
        case 2:
            return std::vector<Speaker>{S::FL, S::FR};
        case 3:
            return std::vector<Speaker>{S::FL, S::FR, S::FC};
        case 4:
            return std::vector<Speaker>{S::FL, S::FR, S::BL, S::BR};
        case 5:
            return std::vector<Speaker>{S::FL, S::FR, S::FC, S::BL, S::BR};
        case 6:
            return std::vector<Speaker>{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR};
        case 7:
            return std::vector<Speaker>{S::FL, S::FR, S::FC, S::LFE, S::BC, S::SL, S::SR};
        case 8:
            return std::vector<Speaker>{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR};
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<Speaker>> default_surround_layout(std::uint64_t channels) {
    // Mono and stereo are not surround, so they give none although default_speaker_layout knows
    // them.
    if (channels < 3 || channels > 8) return std::nullopt;
    return default_speaker_layout(channels);
}

std::optional<SpeakerLayout> device_layout_from_wave_format(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t device_channels) {
    // WAVEFORMATEXTENSIBLE: tag at 0, channels at 2, extension size at 16, channel mask at 20.
    if (bytes.size() < 40 || rd16(bytes, 0) != kExtensible || rd16(bytes, 16) < 22) return std::nullopt;
    if (rd16(bytes, 2) != device_channels) return std::nullopt;
    const std::uint32_t mask = rd32(bytes, 20);
    // Unlike the source mask, an empty one gives none here, and bits from 11 up are not refused at
    // this point but become Unknown.
    if (mask == 0 || static_cast<std::uint64_t>(std::popcount(mask)) != device_channels) return std::nullopt;
    const auto bits = mask_bit_positions(mask);
    auto layout = normalise_speaker_codes(channel_mask_codes(bits));
    if (!layout) return std::nullopt;
    // Makes the result as long as the device has channels, so it can be indexed by any device
    // channel.
    layout->resize(device_channels, S::Unpositioned);
    return layout;
}

std::optional<SpeakerLayout> layout_from_channel_layout_blob(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t device_channels) {
    if (bytes.size() < 12) return std::nullopt;
    const std::uint32_t tag = rd32(bytes, 0);
    std::vector<std::uint32_t> labels;
    if (tag == 0) {
        const std::uint64_t n = rd32(bytes, 8);
        // Descriptions take 20 bytes each after a 12-byte header, so two need 52 bytes. The test
        // bounds the count read from the blob before the loop uses it.
        if ((bytes.size() - 12) / 20 < n) return std::nullopt;
        for (std::uint64_t i = 0; i < n; ++i) labels.push_back(rd32(bytes, 12 + i * 20));
    } else if (tag == 0x10000) {
        const std::uint32_t bitmap = rd32(bytes, 4);
        // Each set bit adds exactly one label, even one without a known speaker, so later channels
        // do not shift. Bit 0 gives label 1, front left, and bit 9 gives label 10, side left.
        for (auto b : mask_bit_positions(bitmap)) {
            if (b <= 17)
                labels.push_back(b + 1);
            else if (b == 21)
                labels.push_back(49);
            else if (b >= 23 && b <= 26)
                labels.push_back(51 + (b - 23));
            else
                labels.push_back(0);
        }
    } else if (const auto* fixed = tag_labels(tag)) {
        labels = *fixed;
    } else {
        return std::nullopt;
    }
    // More labels than channels cannot be placed. Fewer are accepted, and the remaining channels
    // end up Unpositioned.
    if (labels.size() > device_channels) return std::nullopt;
    std::vector<RawSpeaker> raw;
    raw.reserve(labels.size());
    for (auto l : labels) raw.push_back(raw_from_label(l));
    auto layout = normalise_speaker_codes(raw);
    if (!layout) return std::nullopt;
    layout->resize(device_channels, S::Unpositioned);
    return layout;
}

std::string layout_label(const std::optional<SpeakerLayout>& layout) {
    if (!layout) return "none";
    const auto codes = speaker_codes(*layout);
    std::size_t positioned = 0, first = 0, last = 0;
    // Indexed by the speaker's value, so positioned speakers must have values from 0 to 10;
    // Unpositioned is skipped before the lookup.
    std::array<int, 11> seen{};
    bool twice = false;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == S::Unpositioned) continue;
        if (positioned == 0) first = i;
        last = i;
        ++positioned;
        if (++seen[static_cast<std::size_t>(codes[i])] > 1) twice = true;
    }
    if (positioned == 0) return "none";
    // A usable layout has both front speakers and no speaker twice. An unusable one is still
    // named, after the prefix.
    const bool unusable = twice || !has(codes, S::FL) || !has(codes, S::FR);
    // Spans the first to the last positioned channel, counted from 0. A 5.1 set behind two
    // unpositioned channels reads "5.1@ch2-7".
    std::string range = first == last ? fmt::format("@ch{}", first) : fmt::format("@ch{}-{}", first, last);
    return (unusable ? "unusable:" : "") + layout_name(codes, positioned) + range;
}

std::string layout_report(const SourceLayout& layout) {
    switch (layout.kind) {
        case SourceLayout::Kind::Absent:
            return "absent";
        case SourceLayout::Kind::Refused:
            return "refused";
        case SourceLayout::Kind::Declared:
            break;
    }
    std::string label = layout_label(SpeakerLayout(layout.speakers));
    constexpr std::string_view kUnusable = "unusable:";
    // A source report gives only the name, without the usability verdict or channel range. Mono is
    // labelled "unusable:1pos@ch0", as it has no front pair, and is reported as "declared:1pos".
    if (label.starts_with(kUnusable)) label.erase(0, kUnusable.size());
    if (auto at = label.find('@'); at != std::string::npos) label.resize(at);
    return "declared:" + label;
}

}  // namespace velmo::formats
