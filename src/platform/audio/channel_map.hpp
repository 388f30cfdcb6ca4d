// The output device's channel map, as the PulseAudio server reports it, in the speaker positions the
// audio code works with. The one place that knows PulseAudio's position numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/speakers/speakers.hpp"

struct pa_channel_map;

namespace velmo::platform::audio {

// The device layout of a channel map: one entry per mapped channel. Positions without a speaker of
// their own (aux, top) are unpositioned, a mono channel counts as front centre; incomplete pairs lose
// their positions. None for an invalid map or an ambiguous one.
std::optional<speakers::SpeakerLayout> device_layout_from_channel_map(const pa_channel_map& map);

// The same from the map's raw position numbers (pa_channel_position_t values), one per channel.
std::optional<speakers::SpeakerLayout> device_layout_from_pulse_positions(std::span<const int> positions);

}  // namespace velmo::platform::audio
