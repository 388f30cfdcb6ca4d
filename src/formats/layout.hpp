// Channel layouts: the speaker positions a source declares and an output device reports, and the
// short texts that name them in records and load answers.
//
// Everything here is pure computation on small vectors and may run on any thread (never needed on the
// real-time callback). Malformed or contradictory declarations never fail: they give Refused, Absent
// or no layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/speakers/speakers.hpp"

namespace velmo::formats {

// The speaker positions and the raw codes are the platform layer's: the output layers report device
// layouts in them.
using platform::speakers::normalise_speaker_codes;
using platform::speakers::RawSpeaker;
using platform::speakers::Speaker;
using platform::speakers::SpeakerLayout;

// What a source declares about its channels.
struct SourceLayout {
    enum class Kind : std::uint8_t { Declared, Absent, Refused };
    Kind kind = Kind::Absent;
    std::vector<Speaker> speakers;  // Declared only: one position per source channel, never Unpositioned

    static SourceLayout declared(std::vector<Speaker> speakers) {
        return {Kind::Declared, std::move(speakers)};
    }
    static SourceLayout absent() { return {Kind::Absent, {}}; }
    static SourceLayout refused() { return {Kind::Refused, {}}; }
    bool operator==(const SourceLayout&) const = default;
};

// Set bit positions of a 32-bit channel mask, ascending.
std::vector<std::uint32_t> mask_bit_positions(std::uint32_t mask);

// Speaker bits of a WAVE_FORMAT_EXTENSIBLE channel mask to raw codes: bit 0 FL, 1 FR, 2 FC, 3 LFE, 4 BL,
// 5 BR, 6 FLC, 7 FRC, 8 BC, 9 SL, 10 SR; bit 11 and up give Unknown.
std::vector<RawSpeaker> channel_mask_codes(std::span<const std::uint32_t> bit_positions);

// The pair rule: a member of the back, side or wide pair whose partner is missing becomes Unpositioned.
std::vector<Speaker> speaker_codes(const SpeakerLayout& layout);

// Layout declared by the body of a WAVE "fmt " chunk for a stream of `channels` channels.
SourceLayout layout_from_fmt_chunk(std::span<const std::uint8_t> fmt_body, std::uint64_t channels);

// Layout of a whole served file (FLAC or RIFF/WAVE) with `channels` decoded channels.
SourceLayout layout_from_file_bytes(std::span<const std::uint8_t> bytes, std::uint64_t channels);

// Default positions by channel count (1 to 8); none for other counts.
std::optional<std::vector<Speaker>> default_speaker_layout(std::uint64_t channels);
// As default_speaker_layout, for 3 to 8 channels only.
std::optional<std::vector<Speaker>> default_surround_layout(std::uint64_t channels);

// Device layout from the bytes of a WAVE_FORMAT_EXTENSIBLE mix format.
std::optional<SpeakerLayout> device_layout_from_wave_format(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t device_channels);

// Device layout from the bytes of an AudioChannelLayout structure (layout tag, bitmap, descriptions).
std::optional<SpeakerLayout> layout_from_channel_layout_blob(std::span<const std::uint8_t> bytes,
                                                             std::uint64_t device_channels);

// Short label of a device layout: "none", or for example "5.1@ch0-5", "unusable:3pos@ch0-2".
std::string layout_label(const std::optional<SpeakerLayout>& layout);

// Report of a source layout: "absent", "refused" or "declared:" and the layout's name ("declared:5.1").
std::string layout_report(const SourceLayout& layout);

}  // namespace velmo::formats
