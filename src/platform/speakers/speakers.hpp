// Speaker positions: what a source declares about its channels and what an output device reports,
// shared by the output layers (which read the device's channel map) and the audio code above them.
//
// Pure computation on small vectors; may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmo::platform::speakers {

// Speaker positions. `Unpositioned` marks a channel that exists but has no usable position.
enum class Speaker : std::uint8_t {
    FL = 0,
    FR = 1,
    FC = 2,
    LFE = 3,
    BL = 4,
    BR = 5,
    SL = 6,
    SR = 7,
    BC = 8,
    FLC = 9,
    FRC = 10,
    Unpositioned = 11,
};

// Raw channel codes before normalisation: the positions above plus the generic surrounds, whose side or
// back placement is not declared, and an unknown position.
enum class RawSpeaker : std::uint8_t {
    FL = 0,
    FR = 1,
    FC = 2,
    LFE = 3,
    BL = 4,
    BR = 5,
    SL = 6,
    SR = 7,
    BC = 8,
    FLC = 9,
    FRC = 10,
    GenericLeft = 11,
    GenericRight = 12,
    Unknown = 13,
};

// One entry per channel.
using SpeakerLayout = std::vector<Speaker>;

// Resolves generic surrounds and incomplete pairs into positions; same length as the input. None when a
// generic left and a generic right meet complete back and side pairs (ambiguous).
std::optional<SpeakerLayout> normalise_speaker_codes(std::span<const RawSpeaker> codes);

}  // namespace velmo::platform::speakers
