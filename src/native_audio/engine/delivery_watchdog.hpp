// The delivery watchdog: every window it compares what the render callback delivered with what the
// transport intends, declares a divergence after two bad windows in a row (stalled: far fewer frames
// than the device rate asks for; silent: silence while audible content plays), reports its end with
// the reason, reports tables the engine refused after the owner committed them, and writes a health
// summary of the run. It only observes.
//
// Two modes, chosen once at engine start: production (records capped at 20 per kind, a summary
// every 1800 windows and only when something counted changed) and soak (VELMO_NATIVE_AUDIO_SOAK
// exactly "1": console lines, a summary every 60 windows, no caps).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/record.hpp"
#include "native_audio/engine/engine.hpp"
#include "native_audio/engine/slot.hpp"

namespace velmo::native_audio {

// Where a watchdog's console lines and diagnostics records go; tests collect them.
struct WatchdogOutput {
    std::function<void(std::string_view event, diagnostics::Level level, std::string_view msg,
                       diagnostics::Fields fields)>
        record;
    std::function<void(const std::string& line)> line;  // without the line break
    // diag_event and standard error.
    static WatchdogOutput standard();
};

struct DeliveryStateRecord {
    std::string divergence;
    std::uint64_t device_gen = 0;
    std::uint64_t source_gen = 0;
    std::uint64_t elapsed_ms = 0;
};
struct TableRefusalRecord {
    std::uint64_t gen = 0;
    std::uint64_t epoch = 0;
    std::string reason;
};

enum class WindowVerdict : std::uint8_t {
    Stalled = 0,
    Silent = 1,
    GenerationChanged = 2,
    NoDeviceRate = 3,
    NotPlaying = 4,
    PartlyPlaying = 5,
    Delivered = 6,
};
inline bool window_diverging(WindowVerdict v) {
    return v == WindowVerdict::Stalled || v == WindowVerdict::Silent;
}

// What one window saw, as the verdict reads it.
struct WindowFigures {
    bool generation_changed = false;
    std::uint32_t device_rate = 0;
    bool playing = false;
    std::uint64_t frames = 0;
    std::uint64_t playing_frames = 0;
    std::uint64_t callbacks = 0;
    std::uint64_t contended = 0;
    double elapsed_s = 0.0;
    float output_peak = 0.0f;
    float content_peak = 0.0f;
    float volume = 1.0f;
};
// The first rule that applies.
WindowVerdict classify_window(const WindowFigures& w);

// "1h02m03.4s", "2m05.0s", "7.5s"; negative values count as 0.
std::string format_duration_text(double seconds);

struct DeliveryWatchdogConfig {
    std::chrono::milliseconds window{500};
    bool soak = false;
};

struct DeliveryWatchdogContext {
    std::shared_ptr<EventQueue> events;
    std::chrono::steady_clock::time_point clock_origin;
    std::shared_ptr<DeliveryCounters> counters;
    std::shared_ptr<std::atomic<bool>> callback_playing;
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
    std::shared_ptr<std::atomic<std::uint64_t>> device_gen;
    std::shared_ptr<EngineTelemetry> telemetry;
    std::shared_ptr<Slot<DeliveryStateRecord>> delivery_slot;
    std::shared_ptr<Slot<TableRefusalRecord>> refusal_slot;
    WatchdogOutput out = WatchdogOutput::standard();
    // Microseconds since the clock origin; tests give a clock of their own.
    std::function<std::uint64_t()> now_us;
};

// The watchdog's state and its steps, apart from its thread: `start` once, then `window` after
// every sleep.
class DeliveryWatchdog {
  public:
    DeliveryWatchdog(DeliveryWatchdogContext context, DeliveryWatchdogConfig config);
    ~DeliveryWatchdog();
    DeliveryWatchdog(const DeliveryWatchdog&) = delete;
    DeliveryWatchdog& operator=(const DeliveryWatchdog&) = delete;

    void start();
    // One window; its verdict.
    WindowVerdict window();

    std::uint64_t health_every() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// The thread body of "native-audio-delivery": start, then one window per sleep until `stop`.
void delivery_watchdog_thread(DeliveryWatchdogContext context, DeliveryWatchdogConfig config,
                              std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds poll);

}  // namespace velmo::native_audio
