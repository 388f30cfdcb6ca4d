// Bodies of the commands the application shell answers itself.
#pragma once

#include <string>

#include "util/result.hpp"

namespace velmo::app {

// "Hello, " + name + "!".
std::string greet(const std::string& name);

// Writes the host-check line to stderr and answers true.
bool native_audio_enabled();

// The running executable's path as text (invalid bytes become U+FFFD), or the error's text.
Result<std::string> get_exe_path();

}  // namespace velmo::app
