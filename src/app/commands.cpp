#include "app/commands.hpp"

#include <cstdio>

#include "platform/os/os.hpp"

namespace velmo::app {

std::string greet(const std::string& name) { return "Hello, " + name + "!"; }

bool native_audio_enabled() {
    std::fputs("[native-audio] host check: NATIVE engine (the only playback engine)\n", stderr);
    std::fflush(stderr);
    return true;
}

Result<std::string> get_exe_path() { return platform::os::exe_path_text(); }

}  // namespace velmo::app
