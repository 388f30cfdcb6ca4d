// The owner watchdog: a thread that watches the stream owner's current device call through one
// shared word, reports a call that is slow, declares the engine unresponsive while a call stays
// blocked outside its "deriving" stage, and reports the engine responsive again when the call
// returns (or when the owner is gone).
//
// The word is call × 256 + stage, 0 when no call is in progress. The owner begins a call with a new
// number and a poke, changes its stage without a poke, and ends it by storing 0. The watchdog sleeps
// on the poke channel while no call runs and samples the word once per tick while one does; every
// reported duration is a count of observed ticks times the tick, never a clock reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "native_audio/core/commands.hpp"
#include "native_audio/engine/delivery_watchdog.hpp"
#include "native_audio/engine/engine.hpp"
#include "native_audio/engine/slot.hpp"
#include "util/result.hpp"

namespace velmo::native_audio {

struct OwnerWatchdogConfig {
    std::uint64_t tick_ms = 250;
    std::uint64_t slow_ms = 2000;
    std::uint64_t unresponsive_ms = 5000;
};

using PokeChannel = Channel<std::monostate>;

// The owner's end: begins, restages and ends its device calls. Closing it (destruction) closes the
// poke channel, which ends the watchdog.
class OwnerWatchdogLink {
  public:
    OwnerWatchdogLink() = default;
    OwnerWatchdogLink(std::shared_ptr<PokeChannel> pokes, std::shared_ptr<std::atomic<std::uint64_t>> word,
                      std::shared_ptr<std::atomic<std::uint64_t>> counter);
    OwnerWatchdogLink(OwnerWatchdogLink&&) noexcept = default;
    OwnerWatchdogLink& operator=(OwnerWatchdogLink&& other) noexcept;
    OwnerWatchdogLink(const OwnerWatchdogLink&) = delete;
    OwnerWatchdogLink& operator=(const OwnerWatchdogLink&) = delete;
    ~OwnerWatchdogLink();

    // A new call in `stage`: takes the next call number, stores it with the stage, pokes. Returns the
    // call number.
    std::uint64_t begin(DeviceCallStage stage);
    // Moves the running call to `stage` (same number, no poke).
    void stage(DeviceCallStage stage);
    // No call in progress.
    void end();

    const std::shared_ptr<std::atomic<std::uint64_t>>& word() const { return word_; }

  private:
    std::shared_ptr<PokeChannel> pokes_;
    std::shared_ptr<std::atomic<std::uint64_t>> word_;
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// The watchdog's end.
struct OwnerWatchdogProbe {
    std::shared_ptr<std::atomic<std::uint64_t>> word;
    std::shared_ptr<PokeChannel> pokes;
};

// A fresh poke channel, word (0) and call counter (1).
std::pair<OwnerWatchdogLink, OwnerWatchdogProbe> owner_watchdog_channel();

enum class ObservationKind : std::uint8_t {
    Slow = 0,
    Unresponsive = 1,
    StillUnresponsive = 2,
    ResponsiveAgain = 3
};

struct WatchdogObservation {
    ObservationKind kind = ObservationKind::Slow;
    DeviceCallStage stage = DeviceCallStage::Entered;
    std::uint64_t call = 0;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const WatchdogObservation&) const = default;
};

// The watchdog's decisions, apart from its thread: one `sample` per look at the word.
class OwnerWatchdogTracker {
  public:
    enum class Mode : std::uint8_t { Idle, Tracking, Unresponsive };

    explicit OwnerWatchdogTracker(OwnerWatchdogConfig config);

    // One sample of `word`; `full_tick` when the wait before it ended by timing out. At most two
    // observations (a slow one, then an unresponsive or still-unresponsive one).
    std::vector<WatchdogObservation> sample(std::uint64_t word, bool full_tick);
    // The owner is gone: the last word, if the engine was unresponsive.
    std::optional<WatchdogObservation> finish();

    // Whether the last sample saw a call in progress (the loop then waits a tick, else a poke).
    bool call_active() const { return active_; }
    Mode mode() const { return mode_; }

  private:
    OwnerWatchdogConfig config_;
    std::uint64_t slow_ticks_;
    std::uint64_t unresponsive_ticks_;
    Mode mode_ = Mode::Idle;
    std::uint64_t call_ = 0;
    std::uint64_t ticks_deriving_ = 0;
    std::uint64_t ticks_other_ = 0;
    bool slow_reported_ = false;
    DeviceCallStage last_stage_ = DeviceCallStage::Entered;
    bool active_ = false;
};

// Where the watchdog's reports go: the unresponsive slot (its only writer), the engine event
// channel, standard error and the diagnostics log.
struct OwnerWatchdogReporter {
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<Slot<EngineUnresponsiveState>> slot;
    WatchdogOutput out = WatchdogOutput::standard();
};

// Acts on one sample's observations, in order: slot, event, console line, record.
void report_owner_watchdog(const OwnerWatchdogReporter& reporter,
                           const std::vector<WatchdogObservation>& observations);

// The thread body: returns once the owner's link is gone.
void owner_watchdog_loop(std::shared_ptr<std::atomic<std::uint64_t>> word, std::shared_ptr<PokeChannel> pokes,
                         OwnerWatchdogReporter reporter, OwnerWatchdogConfig config);

// Starts the detached thread "native-audio-owner-watchdog". The error text when it cannot start
// (already printed and recorded). `refuse` fails the start as if the system refused the thread
// (a test seam).
Result<void> spawn_owner_watchdog(OwnerWatchdogProbe probe, OwnerWatchdogReporter reporter,
                                  OwnerWatchdogConfig config, bool refuse = false);

}  // namespace velmo::native_audio
