// The waveform analysis of the playing source and its binary analysis buffer.
//
// Per channel and bucket (a fixed slice of the source's timeline) the analysis keeps the minimum, the
// maximum and the RMS of the samples seen so far. Three feeds go through absorb_frames: the fill loop
// (every segment it reads for playback), a sweeper thread that reads the rest of a streamed file, and
// a worker that absorbs a whole-file source in one pass. Every change raises a revision; revisions are
// announced at most once per publish interval, except that completion and failure always are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/wav.hpp"
#include "native_audio/io/reads.hpp"
#include "util/result.hpp"

namespace velmo::native_audio {

inline constexpr std::uint32_t kMinAnalysisBuckets = 2048;
inline constexpr std::uint32_t kMaxAnalysisBuckets = 16384;
inline constexpr std::size_t kAnalysisHeaderBytes = 52;
inline constexpr std::size_t kAnalysisMinBufferBytes = 54;
inline constexpr std::size_t kAnalysisCacheEntries = 8;

// ceil(frames / rate x 200) clamped to 2048..16384; 2048 for a rate of 0.
std::uint32_t analysis_bucket_count(std::uint64_t frames, std::uint32_t rate);

struct AnalysisGeometry {
    std::uint64_t frames = 0;
    std::uint64_t channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t buckets = 0;
};

AnalysisGeometry analysis_geometry(std::uint64_t frames, std::uint64_t channels, std::uint32_t rate);
// First frame of bucket b: floor(b x frames / buckets).
std::uint64_t bucket_start(const AnalysisGeometry& g, std::uint64_t b);
// The bucket that holds frame f.
std::uint32_t bucket_of_frame(const AnalysisGeometry& g, std::uint64_t f);

// The payload of "native-audio-analysis".
struct AnalysisStatus {
    std::uint64_t gen = 0;
    std::uint64_t revision = 0;
    std::uint64_t frames = 0;
    std::uint64_t covered_frames = 0;
    bool complete = false;
    std::optional<std::string> failed;
    bool operator==(const AnalysisStatus&) const = default;
};

// {"gen", "revision", "frames", "covered_frames", "complete", "failed"} in that order.
nlohmann::ordered_json to_json(const AnalysisStatus& status);

// Sends "native-audio-analysis"; callable from any thread.
using AnalysisEmitter = std::function<void(const AnalysisStatus&)>;
using AnalysisClock = std::function<std::chrono::steady_clock::time_point()>;

struct AnalysisOptions {
    std::chrono::milliseconds publish_interval{200};
    AnalysisClock clock;  // steady_clock::now when empty
};

enum class AnalysisFeed { Fill, Sweep };

class WaveformAnalysis {
  public:
    WaveformAnalysis(AnalysisGeometry geometry, AnalysisEmitter emitter, AnalysisOptions options);

    const AnalysisGeometry geometry;
    const std::chrono::steady_clock::time_point created;

    // The load generation while this is the engine's current analysis, else 0.
    std::atomic<std::uint64_t> gen{0};
    std::atomic<std::uint64_t> sweep_bytes{0};
    std::atomic<bool> stop{false};      // set when it leaves the cache; ends its threads
    std::atomic<bool> active{false};    // set while it is the engine's current analysis
    std::atomic<bool> complete{false};  // set once the covered frames reach the frames

    std::chrono::steady_clock::time_point now() const;

    // Everything below is the implementation's; use the free functions.
    struct Cells {
        std::vector<float> min, max;
        std::vector<double> sum_sq;
        std::vector<std::uint64_t> count;                            // cell = channel x buckets + bucket
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // covered [start, end), sorted, disjoint
        std::optional<std::string> failure;
        std::uint64_t covered = 0;
        std::uint64_t revision = 0;
        std::uint64_t fill_frames = 0;
        std::uint64_t sweep_frames = 0;
    };
    mutable std::mutex lock;
    Cells cells;  // under `lock`

    AnalysisEmitter emitter;
    AnalysisOptions options;
    std::mutex publish_lock;
    std::chrono::steady_clock::time_point last_announcement;  // under `publish_lock`
};

using AnalysisRef = std::shared_ptr<WaveformAnalysis>;

AnalysisRef new_analysis(const AnalysisGeometry& geometry, AnalysisEmitter emitter,
                         AnalysisOptions options = {});

// Folds `frames` frames that begin at source frame `start` into the cells; sample k of the block is
// element offset + k of each channel. Returns the frames newly covered (0 when nothing was new).
std::uint64_t absorb_frames(WaveformAnalysis& analysis, std::uint64_t start,
                            std::span<const std::vector<float>> channels, std::uint64_t channel_count,
                            std::uint64_t offset, std::uint64_t frames, AnalysisFeed feed);

// Records a failure; only the first one stays.
void fail_analysis(WaveformAnalysis& analysis, const std::string& text);
void publish_status(WaveformAnalysis& analysis, const AnalysisStatus& status, bool force);
std::pair<std::uint64_t, std::uint64_t> analysis_feed_counters(const WaveformAnalysis& analysis);
std::uint64_t analysis_covered_frames(const WaveformAnalysis& analysis);

// The full answer, or nothing when `since_revision` is the current revision.
std::optional<Bytes> encode_analysis_buffer(const WaveformAnalysis& analysis, std::uint64_t gen,
                                            std::uint64_t since_revision);
// The 54-byte answer for an unchanged revision.
Bytes encode_unchanged_analysis(std::uint64_t gen, std::uint64_t since_revision,
                                const WaveformAnalysis& analysis);
// The 54-byte answer when there is no current analysis for the requested generation.
Bytes no_analysis_buffer();

// ---- Background feeds ------------------------------------------------------------------------------

struct AnalysisSweepPolicy {
    std::chrono::milliseconds backoff_base{100};
    std::chrono::milliseconds backoff_cap{2000};
    std::uint64_t read_bytes = 0x400000;
    double sweep_start_s = 24.0;
    std::chrono::milliseconds settle{300};
    std::chrono::milliseconds idle_sleep{50};
    std::uint32_t log_every = 40;
};

// What the sweeper reads of the engine: its play indicator (2 while it plays) and the generation of
// the source its last render showed.
struct AnalysisEngineViews {
    std::shared_ptr<const std::atomic<std::uint8_t>> play_indicator;
    std::shared_ptr<const std::atomic<std::uint64_t>> rendered_gen;
};

enum class SweepEnd { Complete, Failed, Stopped };
struct SweepResult {
    SweepEnd end = SweepEnd::Stopped;
    std::string failure;
};

using RangeFetchFn = std::function<Result<Bytes, RangeReadError>(std::uint64_t offset, std::uint64_t length)>;

// The sweep loop itself, on the calling thread.
SweepResult sweep_analysis(WaveformAnalysis& analysis, const formats::WavStreamHeader& header,
                           const RangeFetchFn& fetch, const AnalysisEngineViews& views,
                           const AnalysisSweepPolicy& policy = {});

// Starts "native-audio-analysis-sweep" (detached). Error: "analysis sweeper thread could not start: ...".
Status spawn_analysis_sweeper(AnalysisRef analysis, formats::WavStreamHeader header,
                              RangeFetcherFactory fetchers, AnalysisEngineViews views,
                              AnalysisSweepPolicy policy = {});

// Starts "native-audio-analysis-whole" (detached) over a decoded source: one vector per channel.
// Error: "analysis worker thread could not start: ...".
Status spawn_analysis_worker(AnalysisRef analysis,
                             std::shared_ptr<const std::vector<std::vector<float>>> channels,
                             std::uint32_t rate);
// The whole-file worker's body, on the calling thread.
void absorb_whole_source(WaveformAnalysis& analysis, const std::vector<std::vector<float>>& channels,
                         std::uint32_t rate);

// ---- The cache of streamed sources' analyses (owned and used by the stream owner thread) ----------

struct AnalysisKey {
    std::string etag;
    std::int64_t file_id = 0;
    std::uint64_t total = 0;
    std::uint64_t frames = 0;
    std::uint64_t channels = 0;
    std::uint32_t rate = 0;
    formats::PcmFormat format = formats::PcmFormat::S16;
    bool operator==(const AnalysisKey&) const = default;
};

struct AnalysisCache {
    std::deque<std::pair<AnalysisKey, AnalysisRef>> entries;  // oldest first
};

// The cached analysis for `key` (moved to the newest end), or a new one whose sweeper `start_sweeper`
// starts; a failed start is printed and recorded as the analysis's failure. More than 8 entries evict
// the oldest and stop it.
AnalysisRef analysis_for_source(AnalysisCache& cache, const AnalysisKey& key,
                                const AnalysisGeometry& geometry, AnalysisEmitter emitter,
                                const std::function<Status(const AnalysisRef&)>& start_sweeper,
                                AnalysisOptions options = {});

}  // namespace velmo::native_audio
