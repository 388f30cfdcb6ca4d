// The audio output layer: the default output device, its default configuration, an output stream of
// 32-bit float samples driven by a real-time render callback, change notifications of the default
// output and the list of audio sessions that play on it.
//
// The engine's stream owner is the only caller of default_output_device, of the device's calls and of
// stream construction and closing. The layer runs the render callback on its own real-time thread and
// reports stream errors through the error callback from a thread that is not the real-time one. Once
// a stream has been closed (close() returned or threw, or the stream was destroyed) its render
// callback never runs again.
//
// Implementations: pulse/ (PulseAudio, or PipeWire's PulseAudio service) and fake/ (scripted, tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace velmo::platform::audio {

// What went wrong in the output layer. The kind decides how an open failure is classified; `Other`
// leaves the classification to the text.
enum class OutputErrorKind : std::uint8_t {
    DeviceBusy,          // the device is temporarily held by someone else
    DeviceNotAvailable,  // the device is gone (unplugged; the stream failed or was terminated)
    HostNotAvailable,    // the sound server cannot be reached
    HostNotResponding,   // the sound server is reachable but did not answer in time (hung or stopped)
    ConfigNotSupported,  // the requested format is refused
    RouteChanged,        // the stream was moved to another device and keeps playing
    Other,
};

struct OutputError {
    OutputErrorKind kind = OutputErrorKind::Other;
    std::string text;
};

// The text of a RouteChanged stream error.
inline constexpr const char* kRouteChangedText = "Default audio device changed";

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The render callback of one stream. `out` is the device buffer, interleaved by the stream's channel
// count; `latency_s` is the layer's estimate of the time from this call to the playback of the
// buffer's first frame, when it has one. Runs on the real-time thread: must not block, allocate or free.
class RenderCallback {
  public:
    virtual ~RenderCallback() = default;
    virtual void render(std::span<float> out, std::optional<double> latency_s) noexcept = 0;
};
using RenderCallbackPtr = std::unique_ptr<RenderCallback>;

// Called by the device exactly once per stream it builds, with the rate and channel count it will
// open (channels at least 1), before the stream is built.
using MakeRender = std::function<RenderCallbackPtr(std::uint32_t sample_rate, std::uint16_t channels)>;

// Errors of a built stream; never called on the real-time thread.
using StreamErrorCallback = std::function<void(const OutputError&)>;

class OutputStream {
  public:
    // Destroying a stream closes it when close() was not called; the destructor never throws.
    virtual ~OutputStream() = default;
    virtual Result<void, OutputError> play() = 0;
    // Stops the stream and releases it; the render callback is destroyed with it. May throw when the
    // layer fails to tear the stream down; the stream counts as closed all the same.
    virtual void close() = 0;
};
using OutputStreamPtr = std::unique_ptr<OutputStream>;

class OutputDevice {
  public:
    virtual ~OutputDevice() = default;
    virtual std::string name() const = 0;
    virtual Result<OutputConfig, OutputError> default_output_config() = 0;
    // Calls `make_render` once with `config`, then builds a stream of 32-bit float samples with the
    // default buffer size that owns the returned callback.
    virtual Result<OutputStreamPtr, OutputError> build_output_stream(const OutputConfig& config,
                                                                     const MakeRender& make_render,
                                                                     StreamErrorCallback on_error) = 0;
};
using OutputDevicePtr = std::unique_ptr<OutputDevice>;

// The default output's mix format: its channel count, the speaker of each channel when the server
// reports a channel map (native audio speaker codes, -1 for a position without one) and, when the map
// has front left and front right, their 1-based channel positions.
struct MixFormat {
    std::uint16_t channels = 0;
    std::optional<std::vector<int>> speakers;
    bool has_front_pair = false;
    std::uint32_t front_left = 0;   // 1-based; 0 when none
    std::uint32_t front_right = 0;  // 1-based; 0 when none
};

// Why the default output changed. ServerLost: the subscription's connection to the sound server
// ended (the server stopped or died); nothing more comes through that subscription.
enum class OutputChange : std::uint8_t { DefaultDevice, DeviceState, DeviceFormat, ServerLost };
using ChangeCallback = std::function<void(OutputChange)>;

// Ends the notifications when destroyed: no callback runs after the destructor has returned.
class ChangeSubscription {
  public:
    virtual ~ChangeSubscription() = default;
};
using ChangeSubscriptionPtr = std::unique_ptr<ChangeSubscription>;

// An audio session on the default output.
struct AudioSession {
    std::uint32_t pid = 0;
    std::string process_name;
    bool active = false;  // playing now (not corked or paused)
};

class OutputHost {
  public:
    virtual ~OutputHost() = default;
    // The default output device; an error of kind DeviceNotAvailable when the system has none.
    virtual Result<OutputDevicePtr, OutputError> default_output_device() = 0;
    // The default output's mix format; none when it cannot be read.
    virtual std::optional<MixFormat> mix_format() = 0;
    // Notifications of changes of the default output, on a thread of the layer.
    virtual Result<ChangeSubscriptionPtr, OutputError> subscribe_changes(ChangeCallback on_change) = 0;
    // The sessions that play on the default output now.
    virtual Result<std::vector<AudioSession>, OutputError> sessions() = 0;
};
using OutputHostPtr = std::shared_ptr<OutputHost>;

}  // namespace velmo::platform::audio
