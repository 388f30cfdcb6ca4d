// Records of failed commands (ipc.command_error) and of panics (app.panic).
#pragma once

#include <string>
#include <string_view>

#include "util/thread.hpp"

namespace velmo::diagnostics {

// Records the failure of `command` with the redacted error text and returns the text unchanged,
// for the rejection sent to the page.
std::string log_command_error(std::string_view command, std::string_view error);

// The same for an error given as a borrowed text (returns a copy).
std::string log_command_error_str(std::string_view command, std::string_view error);

// The same for any error value with a text form (a std::exception or anything streamable).
std::string log_command_error_display(std::string_view command, const std::exception& error);

// The failure of render_region_wav_native: adds the export code's name as error_code. The caller
// returns its own error value unchanged.
void log_export_command_error(std::string_view command, std::string_view error_code,
                              std::string_view message);

// Records `info` as app.panic, then calls `previous`.
void panic_hook(const util::PanicHook& previous, const util::PanicInfo& info);

// Installs panic_hook in front of the current util panic hook and a std::terminate handler that
// records an uncaught exception the same way before the previous terminate handler runs.
// Only the first call installs anything.
void install_panic_hook();

}  // namespace velmo::diagnostics
