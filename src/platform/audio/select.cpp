/*
 * Chooses the audio host: a fake named by the environment wins and is looked up on each call,
 * otherwise one shared PulseAudio host is built on first need.
 */
#include "platform/audio/select.hpp"

#include "platform/audio/fake/fake_output.hpp"
#include "platform/audio/pulse/pulse_output.hpp"

namespace velmo::platform::audio {

OutputHostPtr default_output_host() {
    if (auto fake = fake::fake_host_from_environment()) return fake;
    static OutputHostPtr system = pulse::make_pulse_host();
    return system;
}

}  // namespace velmo::platform::audio
