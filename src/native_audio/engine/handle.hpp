// What the started engine's threads share: the handle the command side keeps, the messages the stream
// owner serves and the answers it gives, the fault and stall reports it keeps, the engine's emitters
// and its configuration, and the classes of a failed open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/engine/delivery_watchdog.hpp"
#include "native_audio/engine/engine.hpp"
#include "native_audio/engine/owner_watchdog.hpp"
#include "native_audio/engine/slot.hpp"
#include "native_audio/engine/streamsrc.hpp"
#include "native_audio/io/reads.hpp"
#include "platform/audio/output.hpp"

namespace velmo::native_audio {

// A streamed source as the load hands it over.
struct StreamedSource {
    std::string etag;
    std::int64_t file_id = 0;
    std::uint64_t total = 0;
    formats::WavStreamHeader header;
    RangeFetcherFactory fetchers;
};
using StreamedSourceRef = std::shared_ptr<const StreamedSource>;

// A whole-file source: the decoded samples at their rate and, when the output rate was known, a copy
// resampled to it. The engine's table shares these buffers; nothing is copied at commit.
struct DecodedSource {
    SegmentRef samples;
    SegmentRef resampled;  // none when not made
    std::size_t channel_count() const { return samples ? samples->channels.size() : 0; }
    std::uint64_t frames() const { return samples ? samples->frames() : 0; }
};

struct CommitVerdict {
    enum class Kind { Committed, Superseded, ResampleFailed, EngineGone, NotLive } kind = Kind::NotLive;
    std::uint64_t gen = 0;
    std::uint32_t device_rate = 0;
    std::uint64_t newest = 0;
    bool cancelled = false;
    std::string text;
};

struct OwnerMsg {
    enum class Tag : std::uint8_t {
        DeviceChanged = 1,
        ForceReopen = 2,
        StreamDied = 3,
        FillFault = 4,
        Commit = 5,
        CancelLoad = 6,
        AwaitLive = 7,
        FillHealth = 8,
        FillPoke = 10,
        SurroundPref = 11,
        Stop = 12,  // ends the owner (tests and failed starts)
    } tag = Tag::DeviceChanged;
    std::uint64_t a = 0;  // ForceReopen device_gen; CancelLoad/Commit request id; Fill* gen
    std::uint64_t b = 0;  // ForceReopen source_gen; Fill* epoch
    bool flag = false;    // SurroundPref
    std::string text;     // FillFault text
    std::optional<FillReadHealth> health;
    std::shared_ptr<const StreamedSource> stream;
    std::shared_ptr<DecodedSource> decoded;
    formats::SourceLayout layout;
    ReplyRef<CommitVerdict> commit_reply;
    ReplyRef<bool> live_reply;
};

struct FaultRecord {
    std::uint64_t gen = 0;
    std::string code;
    std::string detail;
};
struct StallRecord {
    std::string error;
    std::chrono::steady_clock::time_point since;
    std::uint64_t gen = 0;
    std::uint64_t segment = 0;
    std::uint32_t streak = 0;
};
struct AnalysisSlot {
    std::mutex m;
    std::uint64_t gen = 0;
    AnalysisRef analysis;
};

// The stream owner's retries of a failed open and the poll of a deferred reopen, in milliseconds.
struct OwnerConfig {
    std::optional<std::uint64_t> steady_retry_ms = 60000;  // a device that stays busy, after the back-off
    std::optional<std::uint64_t> other_retry_ms = 1500;    // an unclassified failure after a device change
    std::vector<std::uint64_t> busy_backoff_ms{1000, 2000, 4000, 8000, 16000, 32000};
    std::uint64_t defer_poll_ms = 200;  // how often a deferred reopen looks at the transport
};

// Timings of the engine's threads; tests shorten them.
struct EngineConfig {
    std::chrono::milliseconds idle_poll{100};  // how often idle threads look at the stop flag
    bool fail_owner_watchdog_start = false;    // test seam: the watchdog thread "cannot start"
    bool fail_delivery_start = false;          // test seam: the delivery watchdog "cannot start"
    // Test seam: while it answers true, a fill worker's thread "cannot start".
    std::function<bool()> fail_fill_start;

    // Watchdogs: the owner watchdog's tick and thresholds, the delivery watchdog's window.
    OwnerWatchdogConfig owner_watchdog{};  // 250, 2000, 5000 ms
    std::chrono::milliseconds delivery_window{500};

    OwnerConfig owner;
};

// Emitters of the three app events.
struct EngineEmitters {
    std::function<void(const EngineEvent&)> engine_event;
    std::function<void(const nlohmann::ordered_json&)> stream_state;
    AnalysisEmitter analysis;
};

// What the command side keeps of the started engine.
struct EngineHandle {
    EngineRxRef engine_tx;
    std::shared_ptr<Channel<OwnerMsg>> owner_tx;
    std::chrono::steady_clock::time_point clock_origin;
    std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
    std::shared_ptr<std::atomic<bool>> callback_playing;
    std::shared_ptr<std::atomic<std::uint8_t>> delivery_phase;
    std::shared_ptr<std::atomic<std::uint64_t>> device_gen;
    std::shared_ptr<DeliveryCounters> delivery_counters;
    std::shared_ptr<std::atomic<std::uint64_t>> engine_update_us;
    std::shared_ptr<Slot<FaultRecord>> fault_slot;
    std::shared_ptr<Slot<OpenFailure>> last_open_failure;
    std::shared_ptr<Slot<StallRecord>> stall_slot;
    std::shared_ptr<Slot<DeliveryStateRecord>> delivery_slot;
    std::shared_ptr<Slot<TableRefusalRecord>> table_refusal_slot;
    std::shared_ptr<AnalysisSlot> analysis_slot;
    std::shared_ptr<Slot<EngineUnresponsiveState>> unresponsive_slot;
    std::shared_ptr<std::atomic<std::uint64_t>> device_call_word;
    std::shared_ptr<EngineTelemetry> telemetry;
    EngineCoreRef core;
    bool soak = false;
    // Set to end every engine thread (a failed start, or a test that is done with the engine).
    std::shared_ptr<std::atomic<bool>> stop;
};

// "device_busy" etc. from an error text.
OpenFailureClass classify_open_error(const std::string& text);
const char* open_failure_class_name(OpenFailureClass c);

}  // namespace velmo::native_audio
