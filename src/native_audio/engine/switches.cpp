// The environment switches the engine reads.
#include <cstdlib>
#include <cstring>

#include "native_audio/engine/render_parts.hpp"

namespace velmo::native_audio {

bool fill_trace_enabled() {
    static const bool on = [] {
        const char* v = std::getenv("VELMO_NATIVE_AUDIO_FILL_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

bool soak_mode_from_env() {
    const char* v = std::getenv("VELMO_NATIVE_AUDIO_SOAK");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace velmo::native_audio
