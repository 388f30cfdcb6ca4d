// The process's audio output layer.
#pragma once

#include "platform/audio/output.hpp"

namespace velmo::platform::audio {

// The scripted device when VELMO_AUDIO_OUTPUT is "fake" (test runs), otherwise the user's sound
// server (which reports no output device when it cannot be reached).
OutputHostPtr default_output_host();

}  // namespace velmo::platform::audio
