// The native audio engine: its shared state, the render callback that plays the committed source on
// the output layer's real-time thread, the transport it applies sample-exactly, the events it
// reports, and the start of its threads.
//
// Threads: native-audio-dispose (frees what the real-time side retired), native-audio-delivery
// (table refusals), native-audio-owner-watchdog (device calls that do not return),
// native-audio-events (forwards engine events to the page) and native-audio-stream (the stream owner,
// the only thread that calls the output layer). The render callback never blocks, never allocates
// and never frees a sample buffer: it try-locks the engine state, then the message receiver, and
// hands everything it produces to pre-allocated lock-free queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <blockingconcurrentqueue.h>
#include <concurrentqueue.h>
#include <nlohmann/json.hpp>

#include "formats/layout.hpp"
#include "formats/wav.hpp"
#include "native_audio/core/commands.hpp"
#include "native_audio/core/downmix.hpp"
#include "native_audio/core/segments.hpp"
#include "native_audio/io/analysis.hpp"
#include "native_audio/io/wrapper.hpp"
#include "platform/audio/output.hpp"
#include "util/channel.hpp"

namespace velmo::native_audio {

// ---- Engine events ---------------------------------------------------------------------------------

enum class EngineEventKind : std::uint8_t {
    Anchor = 0,
    PlayState = 1,
    Fault = 2,
    Stall = 3,
    Delivery = 4,
    TableRefused = 5,
    EngineUnresponsive = 6,
    // Fill trace only: a stop command reached the engine. Printed by the events thread, never sent
    // to the page. gen/seq: the command's; source_gen: the engine's; flag: playing; finish: the
    // command is for the engine's source; latency_evidence: it is newer than the last applied.
    StopTrace = 7,
};

// One record for every kind; each kind uses the fields its serialised form lists. Texts that the
// real-time side produces are fixed words (`reason`, `code`, `label`); only non-real-time producers
// fill `text`.
struct EngineEvent {
    EngineEventKind kind = EngineEventKind::Anchor;
    std::uint64_t gen = 0;
    std::uint64_t seq = 0;
    double pos_s = 0.0;
    std::uint64_t mono_us = 0;
    double rate = 0.0;
    double latency_s = 0.0;
    bool latency_evidence = false;
    bool flag = false;        // play_state: playing; stall: stalled; delivery: diverged; table_refused:
                              // refused; engine_unresponsive: unresponsive
    bool finish = false;      // play_state
    const char* reason = "";  // anchor/play_state reason; fault code; delivery divergence;
                              // table_refused reason; engine_unresponsive stage
    std::string text;         // fault detail; stall error
    std::uint64_t elapsed_ms = 0;
    std::uint32_t streak = 0;
    std::uint64_t device_gen = 0;  // delivery
    std::uint64_t source_gen = 0;  // delivery
    std::uint64_t epoch = 0;       // table_refused
    std::uint64_t call = 0;        // engine_unresponsive
};

const char* engine_event_kind_name(EngineEventKind k);
// Compact, internally tagged JSON object: "kind" first, then the kind's fields in order; non-finite
// floats as null.
std::string serialize_engine_event(const EngineEvent& e);

// ---- Shared atomics --------------------------------------------------------------------------------

inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
inline constexpr std::uint64_t kNaNBits = 0x7FF8000000000000ull;  // a quiet NaN as f64 bits

// Published by the render callback and the render factory, read without locking by the fill worker,
// the delivery watchdog and the stream owner.
struct EngineTelemetry {
    std::atomic<std::uint64_t> playhead_frame{0};
    std::atomic<std::uint64_t> loop_start_frame{kAllOnes};
    std::atomic<std::uint64_t> loop_end_frame{kAllOnes};
    std::atomic<std::uint64_t> playback_rate{0x3FF0000000000000ull};  // 1.0
    std::atomic<std::uint64_t> segment_refusals{0};
    std::atomic<std::uint64_t> last_segment_refusal{0};
    std::atomic<std::uint64_t> last_segment_refusal_code{0};
    std::atomic<std::uint64_t> transport_intent{0};
    std::atomic<std::uint64_t> intent_callbacks{0};
    std::atomic<std::uint64_t> table_refusals{0};
    // Packed for log lines only: gen (28 bits) << 36 | epoch (28 bits) << 8 | reason.
    std::atomic<std::uint64_t> last_table_refusal{0};
    // The full last refusal, written under a sequence counter (odd while a write is in progress).
    std::atomic<std::uint64_t> refusal_seq{0};
    std::atomic<std::uint64_t> refusal_gen{0};
    std::atomic<std::uint64_t> refusal_epoch{0};
    std::atomic<std::uint64_t> refusal_reason{0};
    std::atomic<std::uint64_t> tables_superseded{0};
    // The (gen, epoch) of the table the engine plays, under the same kind of sequence counter.
    std::atomic<std::uint64_t> table_seq{0};
    std::atomic<std::uint64_t> table_gen{0};
    std::atomic<std::uint64_t> table_epoch{0};
    std::atomic<std::uint64_t> trace_callbacks{0};
    std::atomic<std::uint64_t> trace_flags{0};
    std::atomic<std::uint64_t> trace_gen{0};
    std::atomic<std::uint64_t> trace_resident_ahead{kAllOnes};
    std::atomic<std::uint64_t> trace_resident_slots{kAllOnes};
    std::atomic<std::uint64_t> trace_installs{kAllOnes};
    std::atomic<std::uint64_t> trace_total_frames{0};
    // The last residency check of a playing transport (fill trace only): mode (0 playing, 1 held),
    // the held position (s, NaN while playing), the position and span examined (s), the first gap
    // found (s, NaN when none) and whether the stretch voice plays (0 or 1). Floats as bit patterns.
    std::atomic<std::uint64_t> refill_mode{0};
    std::atomic<std::uint64_t> refill_held_pos{kNaNBits};
    std::atomic<std::uint64_t> refill_pos{kNaNBits};
    std::atomic<std::uint64_t> refill_span{kNaNBits};
    std::atomic<std::uint64_t> refill_gap{kNaNBits};
    std::atomic<std::uint64_t> refill_stretch{0};
};

struct TableRefusal {
    std::uint64_t gen = 0;
    std::uint64_t epoch = 0;
    std::uint64_t reason = 0;
};
// Writer side (engine lock held) and a consistent reader.
void publish_table_refusal(EngineTelemetry& t, std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason);
TableRefusal read_table_refusal(const EngineTelemetry& t);
void publish_table_pair(EngineTelemetry& t, std::uint64_t gen, std::uint64_t epoch);
std::pair<std::uint64_t, std::uint64_t> read_table_pair(const EngineTelemetry& t);
// gen << 36 | (epoch mod 2^28) << 8 | reason, for logs.
std::uint64_t pack_table_refusal(std::uint64_t gen, std::uint64_t epoch, std::uint64_t reason);
const char* table_refusal_reason_text(std::uint64_t reason);

struct DeliveryCounters {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> playing_frames{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> contended{0};
    std::atomic<std::uint64_t> overruns{0};
    std::atomic<std::uint64_t> overrun_worst_us{0};
    std::atomic<std::uint64_t> gen{0};
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint32_t> output_peak{0};       // f32 bits
    std::atomic<std::uint32_t> content_peak{0};      // f32 bits
    std::atomic<std::uint32_t> volume{0x3F800000u};  // 1.0f
};

float load_f32(const std::atomic<std::uint32_t>& a);
double load_f64(const std::atomic<std::uint64_t>& a);

// ---- Channels ----------------------------------------------------------------------------------------

using util::Channel;

// A one-answer reply slot.
template <class T>
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    // The first answer is kept; later ones are ignored.
    void answer(T v) {
        {
            std::lock_guard<std::mutex> g(m);
            if (value) return;
            value = std::move(v);
        }
        cv.notify_all();
    }
    // The answer; none on timeout (`timed_out` set).
    std::optional<T> wait_for(std::chrono::milliseconds limit, bool& timed_out) {
        std::unique_lock<std::mutex> g(m);
        timed_out = !cv.wait_for(g, limit, [&] { return value.has_value(); });
        return value;
    }
};
template <class T>
using ReplyRef = std::shared_ptr<Reply<T>>;

// ---- Engine messages -------------------------------------------------------------------------------

// How a source's channels reach the device.
struct EngineChannelPlan {
    MixMatrix direct;                        // device channels x source channels
    VoiceMatrix stretch_in;                  // stretch voices x source channels
    MixMatrix stretch_out;                   // device channels x stretch voices
    std::vector<std::uint8_t> audible_mask;  // per source channel
};
using ChannelPlanPtr = std::unique_ptr<EngineChannelPlan>;

// The plan of a source on a device whose voice plan is `plan`.
EngineChannelPlan build_channel_plan(const VoicePlan& plan, const DeviceLayout& device,
                                     std::size_t device_channels, const formats::SourceLayout& layout,
                                     std::size_t source_channels);
// A source of `channels` channels without a declared layout on a two-channel output without a layout.
EngineChannelPlan default_channel_plan(std::size_t channels);

enum class EngineMsgKind : std::uint8_t {
    WholeFileTable = 0,
    StreamedTable = 1,
    SegmentInstall = 2,
    SegmentEvict = 3,
    Play = 4,
    PlayPause = 5,
    Seek = 6,
    Stop = 7,
    Sync = 8,
};

// Tables arrive built (the real-time side only swaps them in); whatever a message still owns when it
// has been applied is retired to the dispose thread.
struct EngineMsg {
    EngineMsgKind kind = EngineMsgKind::Play;
    std::unique_ptr<SegmentTable> table;  // kinds 0 and 1
    ChannelPlanPtr plan;                  // kinds 0 and 1
    SegmentRef segment;                   // kind 2
    std::uint64_t gen = 0;
    std::uint64_t epoch = 0;
    std::uint64_t index = 0;
    TransportParams params;
    std::uint64_t seq = 0;
    double pos_s = 0.0;
};

// What the real-time side hands to the dispose thread.
struct Retired {
    SegmentRef segment;
    std::unique_ptr<SegmentTable> table;
    ChannelPlanPtr plan;
};

using EngineMsgQueue = moodycamel::ConcurrentQueue<EngineMsg>;
using EventQueue = moodycamel::BlockingConcurrentQueue<EngineEvent>;
using DisposeQueue = moodycamel::BlockingConcurrentQueue<Retired>;

// The engine message channel: any thread sends; the render callback receives under `lock`, which it
// only try-locks.
// Senders share one producer under `send_lock`, so messages arrive in the order they were sent
// (a commit's table before the play that follows its verdict).
struct EngineRx {
    EngineRx();
    std::mutex lock;
    EngineMsgQueue queue;
    std::mutex send_lock;
    moodycamel::ProducerToken producer;
    std::atomic<bool> closed{false};
};
using EngineRxRef = std::shared_ptr<EngineRx>;

// Queues one message; false once the receiving side is gone.
bool send_engine_msg(EngineRx& rx, EngineMsg msg);

// ---- Engine state ----------------------------------------------------------------------------------

struct GainRamp {
    double t0 = 0.0, g0 = 1.0, t1 = 0.0, g1 = 1.0;
    double at(double x) const;
    static GainRamp flat(double g) { return {0.0, g, 0.0, g}; }
    // From the current value at `now` to `g` over `d` seconds.
    static GainRamp to(const GainRamp& from, double now, double d, double g) {
        return {now, from.at(now), now + d, g};
    }
};

struct LatencyEvidence {
    double latency_s = 0.0;
    std::uint64_t epoch = 0;
    std::uint64_t at_us = 0;
};

struct PendingStop {
    const char* reason = "end";
    double at = 0.0;
    double return_pos = 0.0;
};

inline constexpr std::size_t kBlockFrames = 128;
inline constexpr std::size_t kMaxMessagesPerCall = 64;
inline constexpr std::size_t kPendingEventCapacity = 256;
inline constexpr std::size_t kRetiredCapacity = 2048;

// The parts of the engine record, each named by what it holds.

// Where play stands: the page's parameters, play and hold (the position a starved play holds at), the
// position a stopped transport keeps, the last command applied, a scheduled stop and the next drift
// anchor.
struct EngineTransport {
    TransportParams params;
    bool playing = false;
    bool holding = false;
    double held_pos_s = 0.0;
    bool starve_pending = false;
    double position_s = 0.0;
    double origin_s = 0.0;
    std::uint64_t last_seq = 0;
    std::optional<PendingStop> pending_stop;
    double next_drift_at = 0.0;
};

// The committed source: its generation, its table and the channel plan it plays through.
struct EngineSource {
    std::uint64_t gen = 0;
    std::unique_ptr<SegmentTable> table;
    ChannelPlanPtr plan;
};

// The voices: whether the stretch voice plays and the crossfade from the direct one, the stretcher and
// its output, the direct and old voices' positions, the tail of a voice that was replaced, the gain
// ramps and the frame the direct and old voices mix through.
struct EngineVoices {
    bool stretch_mode = false;
    bool crossfade_active = false;
    double crossfade_at = 0.0;
    StretchWrapper stretch;
    std::vector<float> stretch_out;  // 11 x 128 planar
    double direct_pos = 0.0;         // source frames
    double old_pos = 0.0;
    double tail_end = 0.0;
    bool stretch_tail = false;
    GainRamp declick_ramp, fade_ramp, volume_ramp, tail_ramp;
    std::vector<float> frame_scratch;
};

// The output latency: what the device reported and what the callback measured, the epoch evidence
// belongs to, and the latency the anchors were last given at.
struct EngineLatency {
    std::optional<LatencyEvidence> reported, measured;
    std::uint64_t epoch = 0;
    double anchored_s = 0.0;
};

// The device the state renders for.
struct EngineDevice {
    double rate = 48000.0;
    std::uint64_t channels = 2;
    std::uint64_t stream_gen = 0;  // raised for every stream the factory builds
};

// The block clock: frames rendered so far, and where the current call's buffer starts.
struct EngineClock {
    std::uint64_t frames_rendered = 0;
    std::int64_t callback_base_us = 0;
    std::uint64_t callback_start_frames = 0;
};

// The block being handed out: its samples, how much of it is rendered and handed out, and its peak.
struct EngineBlock {
    std::vector<float> samples;  // device channels x 128, interleaved
    std::size_t len = 0;
    std::size_t used = 0;
    float peak = 0.0f;
};

// What the engine publishes and traces.
struct EngineTrace {
    EngineTelemetry* telemetry = nullptr;
    std::uint64_t callbacks = 0;
    bool fill = false;
};

// The one engine record of the process; only ever touched with `EngineCore::lock` held.
struct EngineState {
    EngineState();

    EngineTransport transport;
    EngineSource source;
    EngineVoices voices;
    EngineLatency latency;
    EngineDevice device;
    EngineClock clock;
    EngineBlock block;
    EngineTrace trace;

    // Fixed-capacity lists: the real-time side never grows them.
    std::vector<EngineEvent> pending_events;
    std::vector<Retired> retired;

    // Helpers used by the render callback and the transport.
    double duration() const;
    double now() const { return clock_at_frame(clock.frames_rendered, device.rate); }
    double effective_latency() const;
    bool latency_evidence() const { return latency.reported || latency.measured; }
    void queue_event(EngineEvent e);
    void retire(Retired r);
    void retire_segment(SegmentRef s);
    std::uint64_t mono_us_at(double t) const;
};

// The state and the lock every render callback try-locks.
struct EngineCore {
    std::mutex lock;
    EngineState state;
};
using EngineCoreRef = std::shared_ptr<EngineCore>;

// Everything a render callback shares with the rest of the engine.
struct RenderShared {
    EngineCoreRef core;
    EngineRxRef rx;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<DisposeQueue> dispose;
    std::chrono::steady_clock::time_point clock_origin;
    std::shared_ptr<std::atomic<bool>> callback_playing;
    std::shared_ptr<std::atomic<std::uint8_t>> delivery_phase;
    std::shared_ptr<DeliveryCounters> counters;
};

// The render callback of the stream whose build raised the state's stream count to `stream_gen`. Once
// another stream has been built it writes silence and leaves the state alone (a stream whose close
// failed may go on calling it).
platform::audio::RenderCallbackPtr new_render_callback(const RenderShared& shared,
                                                       std::shared_ptr<std::atomic<bool>> stream_started,
                                                       std::uint64_t channels, std::uint32_t sample_rate,
                                                       std::uint64_t stream_gen);

// Applies every queued message and renders `out` exactly as the real-time path does, on the caller's
// thread; the caller holds the engine lock. Used by the render callback.
void render_into(EngineState& s, RenderShared& shared, std::span<float> out, std::optional<double> latency,
                 std::chrono::steady_clock::time_point entry, std::uint32_t sample_rate);

// Stops a playing transport at its audible position (play_state "device_lost"); caller holds the lock.
void declare_device_lost(EngineState& s);

// The process-wide epoch counter of source tables (starts at 1).
std::uint64_t next_table_epoch();

// VELMO_NATIVE_AUDIO_FILL_TRACE is exactly "1" (read once).
bool fill_trace_enabled();
// VELMO_NATIVE_AUDIO_SOAK is exactly "1".
bool soak_mode_from_env();

// Builds in the background, once per process, the stretch wrapper of a stereo 48 kHz output and the
// stretcher's alignment at 48 and 44.1 kHz, so the first stretched play does not wait for them.
// Later calls do nothing.
void prepare_engine_start();
// A stretch wrapper for `voices` voices at `rate`: one prepared ahead when it fits, else built now.
// Either way it is in the state a new one starts in. Off the audio thread.
StretchWrapper take_stretch_wrapper(std::uint32_t rate, std::uint64_t voices);
// A prepared wrapper when one fits; never waits.
std::optional<StretchWrapper> try_take_stretch_wrapper(std::uint32_t rate, std::uint64_t voices);
// Gets a wrapper as take_stretch_wrapper does, on a thread of its own, and hands it to `install`;
// one that `install` does not take (false) is kept for a later stream.
void build_stretch_wrapper_async(std::uint32_t rate, std::uint64_t voices,
                                 std::function<bool(StretchWrapper&)> install);

}  // namespace velmo::native_audio
