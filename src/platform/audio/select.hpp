// The process's audio output layer.
#pragma once

#include "platform/audio/output.hpp"

namespace velmo::platform::audio {

// The scripted device when VELMO_AUDIO_OUTPUT is "fake" (test runs), otherwise the system's output.
// Without a system output layer in the build, a host that reports no output device.
OutputHostPtr default_output_host();

}  // namespace velmo::platform::audio
