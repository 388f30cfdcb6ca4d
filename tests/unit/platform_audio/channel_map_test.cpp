/*
 * Checks how PulseAudio channel positions become the program's own speaker layout, and which label
 * that layout gets. Each table row feeds a pa_channel_map to device_layout_from_channel_map and
 * passes the result on to layout_label, so a row pins both steps. A final check enters through
 * plain integer positions instead.
 */
#include "platform/audio/channel_map.hpp"

#include <gtest/gtest.h>
#include <pulse/channelmap.h>

#include "formats/layout.hpp"

namespace velmo::platform::audio {
namespace {

using formats::layout_label;
using formats::SpeakerLayout;
using S = formats::Speaker;
// Marks a channel that keeps its index but has no speaker assigned.
constexpr S U = S::Unpositioned;

// The init call must come first, because the loop uses m.channels as both write index and count.
// There is no bounds check, so the list must fit in the map's fixed array.
pa_channel_map map_of(std::initializer_list<pa_channel_position_t> positions) {
    pa_channel_map m;
    pa_channel_map_init(&m);
    for (auto p : positions) m.map[m.channels++] = p;
    return m;
}

TEST(PulseChannelMap, PositionsToSpeakers) {
    struct Case {
        const char* name;
        pa_channel_map map;
        std::optional<SpeakerLayout> expect;
        const char* label;
    };
    // Filled by PulseAudio itself, so the ALSA row tests the library's own default order and not a
    // hand-written copy.
    pa_channel_map def51;
    pa_channel_map_init_extend(&def51, 6, PA_CHANNEL_MAP_ALSA);
    // Initialised but given no positions, so it has zero channels; the expected result is no
    // layout at all, not an empty one.
    pa_channel_map invalid;
    pa_channel_map_init(&invalid);
    const Case cases[] = {
        {"stereo", map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT}),
         SpeakerLayout{S::FL, S::FR}, "stereo@ch0-1"},
        // The ALSA 6-channel order: FL FR RL RR FC LFE.
        {"ALSA 5.1", def51, SpeakerLayout{S::FL, S::FR, S::BL, S::BR, S::FC, S::LFE}, "5.1@ch0-5"},
        {"7.1",
         map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
                 PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE, PA_CHANNEL_POSITION_REAR_LEFT,
                 PA_CHANNEL_POSITION_REAR_RIGHT, PA_CHANNEL_POSITION_SIDE_LEFT,
                 PA_CHANNEL_POSITION_SIDE_RIGHT}),
         SpeakerLayout{S::FL, S::FR, S::FC, S::LFE, S::BL, S::BR, S::SL, S::SR}, "7.1@ch0-7"},
        {"mono", map_of({PA_CHANNEL_POSITION_MONO}), SpeakerLayout{S::FC}, "unusable:1pos@ch0"},
        {"aux and top are unpositioned",
         map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_AUX0,
                 PA_CHANNEL_POSITION_TOP_CENTER}),
         SpeakerLayout{S::FL, S::FR, U, U}, "stereo@ch0-1"},
        {"lone side left",
         map_of({PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
                 PA_CHANNEL_POSITION_SIDE_LEFT}),
         SpeakerLayout{S::FL, S::FR, U}, "stereo@ch0-1"},
        {"no channels", invalid, std::nullopt, "none"},
    };
    // A lone side-left channel becomes unpositioned because its right partner is missing, and the
    // front pair still labels the device as stereo. Mono maps to front centre, which the label
    // reports as unusable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = device_layout_from_channel_map(c.map);
        EXPECT_EQ(layout, c.expect);
        EXPECT_EQ(layout_label(layout), c.label);
    }
    // PA_CHANNEL_POSITION_INVALID stays in place as an unpositioned channel, so the front left,
    // given as 1, remains at index 1.
    EXPECT_EQ(device_layout_from_pulse_positions(std::vector<int>{PA_CHANNEL_POSITION_INVALID, 1}),
              (SpeakerLayout{U, S::FL}));
}

}  // namespace
}  // namespace velmo::platform::audio
