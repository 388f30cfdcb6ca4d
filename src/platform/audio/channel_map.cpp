/*
 * Translates a PulseAudio channel map into the speaker layout used by the audio code. A map is
 * first checked and its positions copied into plain numbers, each number is then turned into one
 * speaker code, and the whole list goes to normalise_speaker_codes, whose answer is returned
 * unchanged. Order matters throughout: entry i of each list describes device channel i.
 */
#include "platform/audio/channel_map.hpp"

#include <vector>

#include <pulse/channelmap.h>

namespace velmo::platform::audio {
namespace {

using speakers::RawSpeaker;

RawSpeaker raw_from_position(int position) {
    switch (position) {
        case PA_CHANNEL_POSITION_MONO:
            return RawSpeaker::FC;
        case PA_CHANNEL_POSITION_FRONT_LEFT:
            return RawSpeaker::FL;
        case PA_CHANNEL_POSITION_FRONT_RIGHT:
            return RawSpeaker::FR;
        case PA_CHANNEL_POSITION_FRONT_CENTER:
            return RawSpeaker::FC;
        case PA_CHANNEL_POSITION_LFE:
            return RawSpeaker::LFE;
        case PA_CHANNEL_POSITION_REAR_LEFT:
            return RawSpeaker::BL;
        case PA_CHANNEL_POSITION_REAR_RIGHT:
            return RawSpeaker::BR;
        case PA_CHANNEL_POSITION_REAR_CENTER:
            return RawSpeaker::BC;
        case PA_CHANNEL_POSITION_SIDE_LEFT:
            return RawSpeaker::SL;
        case PA_CHANNEL_POSITION_SIDE_RIGHT:
            return RawSpeaker::SR;
        case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
            return RawSpeaker::FLC;
        case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
            return RawSpeaker::FRC;
        // Unknown keeps the channel's place in the list; dropping it would shift the later
        // channels. Front left, aux 0, front right becomes FL, Unknown, FR.
        default:
            return RawSpeaker::Unknown;  // aux, top and invalid positions
    }
}

}  // namespace

std::optional<speakers::SpeakerLayout> device_layout_from_pulse_positions(std::span<const int> positions) {
    if (positions.empty()) return std::nullopt;
    std::vector<RawSpeaker> raw;
    raw.reserve(positions.size());
    for (int p : positions) raw.push_back(raw_from_position(p));
    return speakers::normalise_speaker_codes(raw);
}

std::optional<speakers::SpeakerLayout> device_layout_from_channel_map(const pa_channel_map& map) {
    // Must come before the loop: a valid map has a channel count that fits its fixed position
    // array.
    if (!pa_channel_map_valid(&map)) return std::nullopt;
    std::vector<int> positions(map.channels);
    for (unsigned i = 0; i < map.channels; ++i) positions[i] = static_cast<int>(map.map[i]);
    return device_layout_from_pulse_positions(positions);
}

}  // namespace velmo::platform::audio
