// The fill worker of a streamed source: one thread per committed source that keeps the segments
// around the playhead resident in the engine's table, reading each missing segment in one range read,
// converting and resampling it, and handing it over by message. It follows the engine's telemetry
// (playhead, loop, speed, refused installs), backs off on failed reads, reports its read health and
// ends with a typed reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "formats/wav.hpp"
#include "native_audio/core/segments.hpp"
#include "native_audio/engine/engine.hpp"

namespace velmo::native_audio {

// What the worker reports of its reads to the stream owner: a run of failures (from its first, and
// again every `failing_every`), and its end.
struct FillReadRecovered {
    std::uint32_t streak = 0;
};
struct FillReadFailing {
    std::chrono::steady_clock::time_point since;
    std::uint32_t streak = 0;
    std::uint64_t segment = 0;
    std::string error;
};
using FillReadHealth = std::variant<FillReadRecovered, FillReadFailing>;
std::string describe_fill_read_health(const FillReadHealth& h);

struct FillRetryPolicy {
    std::uint64_t backoff_base_ms = 100;
    std::uint64_t backoff_cap_ms = 2000;
    std::uint32_t failing_every = 40;
    std::uint32_t refusal_rounds = 12;
    std::chrono::milliseconds satisfied_poll{30};
};

struct FillError {
    enum class Code : std::uint8_t {
        Cancelled,
        EngineGone,
        SourceChanged,
        DecodeFailed,
        ConvertFailed,
        PlanViolation,
        InstallsRefused
    } code = Code::Cancelled;
    std::string text;
    std::uint32_t rounds = 0;
};
// The exit reason's text form: `SourceChanged("...")`, `InstallsRefused { rounds: 12, reason: "..." }`.
std::string describe_fill_error(const FillError& e);

// The resident-window plan: the segment indices wanted around playhead `p` (output frames), forward
// first, within the 64 MiB budget.
std::vector<std::uint64_t> plan_wanted_segments(const StreamGeometry& g, std::uint64_t channels,
                                                std::uint64_t p, std::uint64_t loop_start,
                                                std::uint64_t loop_end, double speed);

using SegmentFetch = std::function<Result<Bytes, RangeReadError>(std::uint64_t offset, std::uint64_t length)>;

struct FillWorker {
    std::shared_ptr<std::atomic<bool>> stop;
    // Wakes a worker that backs off or polls.
    std::function<void()> poke;
};

struct FillJob {
    std::string purpose;  // "commit" or "reopen"
    std::uint64_t gen = 0;
    std::uint64_t epoch = 0;
    formats::WavStreamHeader header;
    StreamGeometry geometry;
    SegmentFetch fetch;
    EngineRxRef engine;
    std::shared_ptr<EngineTelemetry> telemetry;
    std::function<void(const FillReadHealth&)> on_health;
    std::function<void(const std::string&)> on_fault;
    AnalysisRef analysis;
    FillRetryPolicy policy;
    // Satisfied rounds write the fill trace to standard error, at most once a second.
    bool trace = fill_trace_enabled();
};

// The loop itself, on the calling thread; returns why it ended.
FillError run_fill_loop(FillJob& job, std::atomic<bool>& stop,
                        const std::function<void(std::uint64_t ms)>& park);

// Starts the detached thread "native-audio-fill-" + purpose. Error: "fill worker thread could not start:
// ...".
Result<FillWorker> spawn_fill_worker(FillJob job);

}  // namespace velmo::native_audio
