/*
 * Holds the shell's simple answers; the native audio check is a constant true that also logs on
 * each call.
 */
#include "app/commands.hpp"

#include "platform/os/os.hpp"
#include "util/console.hpp"

namespace velmo::app {

std::string greet(const std::string& name) { return "Hello, " + name + "!"; }

bool native_audio_enabled() {
    util::console_line("[native-audio] host check: NATIVE engine (the only playback engine)");
    return true;
}

Result<std::string> get_exe_path() { return platform::os::exe_path_text(); }

}  // namespace velmo::app
