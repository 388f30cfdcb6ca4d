// Internal to the render callback's files (render, transport, messages, starvation, voices,
// telemetry): the small helpers and the steps one of them hands another. Everything declared here
// runs on the real-time thread with the engine lock held, and nothing here allocates.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>

#include "native_audio/engine/engine.hpp"

namespace velmo::native_audio {

inline constexpr double kFade = 0.008;

inline constexpr double kRestore = 0.002;

inline std::uint64_t f64_bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline std::uint64_t sat_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return kAllOnes;
    return static_cast<std::uint64_t>(v);
}

inline bool direct_allowed(const TransportParams& p) {
    return p.rate == 1.0 && (!p.preserve_pitch || p.pitch_semitones == 0.0);
}

inline bool resident(const SegmentTable& t, std::uint64_t f) {
    std::uint64_t slot = f / t.segment_frames;
    return slot < t.slots.size() && t.slots[slot] != nullptr;
}

// The transport (transport.cpp).
void set_intent(EngineState& s, std::uint64_t intent);
double shape(const EngineState& s, double x);
const TimeMapSegment& segment_at(const EngineState& s, double x);
double position_at(const EngineState& s, double x);
double speed_at(const EngineState& s, double x);
void queue_anchor(EngineState& s, std::uint64_t seq, double pos, double at, double rate, const char* reason);
void queue_play_state(EngineState& s, std::uint64_t seq, bool playing, double pos, double at, bool finish,
                      const char* reason);
bool stretch_ready(const EngineState& s);
void reset_stretch(EngineState& s);
// Stops playback at once, with no fade or tail (a new table, a lost device): every voice, pending
// stop, hold and starvation mark is dropped and the stretcher's map is cleared.
void halt_transport(EngineState& s);
void start_voice(EngineState& s, double now, double p, std::uint64_t seq, const char* reason,
                 bool keep_stretch);
void apply_transport(EngineState& s, EngineMsg& m);
void note_latency_change(EngineState& s, double x);

// The messages (messages.cpp).
void apply_message(EngineState& s, EngineMsg& m);

// Starvation, refill and the end of play (starvation.cpp).
void residency_step(EngineState& s, double t);
void end_schedule(EngineState& s, double t);
void complete_stop(EngineState& s, double te);
void drift_anchor(EngineState& s, double te);

// The voices (voices.cpp).
void render_block(EngineState& s);

// What is published after every call (telemetry.cpp).
void publish_telemetry(EngineState& s);

}  // namespace velmo::native_audio
