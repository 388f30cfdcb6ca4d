// The environment switches the engine reads.
#include "native_audio/engine/render_parts.hpp"
#include "util/env.hpp"

namespace velmo::native_audio {

bool fill_trace_enabled() {
    static const bool on = util::env_is_one("VELMO_NATIVE_AUDIO_FILL_TRACE");
    return on;
}

bool soak_mode_from_env() { return util::env_is_one("VELMO_NATIVE_AUDIO_SOAK"); }

}  // namespace velmo::native_audio
