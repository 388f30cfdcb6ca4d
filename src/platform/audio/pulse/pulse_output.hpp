// The output layer over the user's sound server (PulseAudio, or PipeWire's PulseAudio service).
//
// Every call opens its own connection on a threaded main loop, so a stream, a change subscription
// and a one-off query never share a loop: closing a stream stops its loop, after which its render
// callback cannot run again. Streams play 32-bit float samples to the default sink (no explicit
// device), so the server moves them when the default changes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/output.hpp"

namespace velmo::platform::audio::pulse {

struct PulseOptions {
    std::string client_name = "Velmo";
    // How long a connection, a query or a stream's start may take before the call gives up.
    std::chrono::milliseconds timeout{3000};
    // The latency asked of the server for a stream's buffer.
    std::chrono::milliseconds target_latency{50};
};

// The host over the sound server named by the usual client settings (PULSE_SERVER and the rest).
OutputHostPtr make_pulse_host(PulseOptions options = {});

// What a sink input's properties say about it, for the session list.
struct SinkInputProps {
    std::optional<std::string> process_id;      // application.process.id
    std::optional<std::string> process_binary;  // application.process.binary
    std::optional<std::string> application;     // application.name
    bool corked = false;
};

// The session of one sink input: none when it names no usable process id.
std::optional<AudioSession> session_from_sink_input(const SinkInputProps& props);

// The program that opens the desktop's sound settings and its arguments; none when no known one
// is installed. The candidates are fixed paths with fixed arguments.
struct SettingsLauncher {
    std::string program;
    std::vector<std::string> args;
};
std::optional<SettingsLauncher> find_sound_settings_launcher();

// Starts the sound settings program (no shell); an error text when none exists or it cannot start.
Result<void, std::string> open_sound_settings();

}  // namespace velmo::platform::audio::pulse
