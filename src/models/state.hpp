// The model heal's reported state, its shared record and the small operations that build and
// publish states: the wire form of "models-heal:state", the throttled download progress and the
// final failure report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/event_sink.hpp"

namespace velmo::models {

// The model set this build installs: names the server folder, the partial download and the marker.
inline constexpr std::string_view kModelsVersion = "velmo-models-v1";
inline constexpr std::string_view kHealStateEvent = "models-heal:state";

enum class HealPhase { idle, checking, waiting, downloading, verifying, installing, done, degraded, failed };
std::string_view phase_name(HealPhase phase);

struct HealState {
    HealPhase phase = HealPhase::idle;
    std::string models_version{kModelsVersion};
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
    bool can_retry = false;
    bool operator==(const HealState&) const = default;
};

// The compact wire object: phase, modelsVersion, downloadedBytes, totalBytes, error, canRetry in
// this order, absent fields left out.
nlohmann::ordered_json to_json(const HealState& state);

// A state of `phase` with every other field at its default.
HealState new_heal_state(HealPhase phase);

// What one heal needs: where the models live, where they come from and which key signs them.
struct HealConfig {
    std::filesystem::path models_dir;
    std::string base_url;  // ends in "/"
    std::string pubkey;    // the updater's public key text, as configured
    bool operator==(const HealConfig&) const = default;
};

// Waits and deadlines of a heal; tests shorten them.
struct HealTimings {
    using ms = std::chrono::milliseconds;
    ms lock_poll{500};
    ms attempt_waits[3] = {ms{0}, ms{2000}, ms{5000}};
    ms connect_timeout{15000};
    ms head_deadline{30000};           // response head, small files and the archive
    ms small_chunk_deadline{30000};    // each body piece of a small file
    ms archive_chunk_deadline{60000};  // each body chunk of the archive
    ms progress_interval{200};
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The managed record of the model heal.
struct ModelsHealShared {
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

    std::mutex state_mutex;
    HealState current = new_heal_state(HealPhase::idle);

    std::mutex config_mutex;
    std::optional<HealConfig> config;

    // True from just before a heal worker starts until its run has ended.
    std::atomic<bool> running{false};
};

// Stores `state` as the current one, then emits it as "models-heal:state" (a failed emit is
// ignored; the stored state stays).
void emit_heal_state(util::EventSink& events, ModelsHealShared& shared, HealState state);

// The current state (the answer of get_models_heal_state).
HealState get_models_heal_state(ModelsHealShared& shared);

using HealReporter = std::function<void(HealState)>;

// Progress of one heal run's download, shared by all its attempts.
struct ProgressContext {
    std::optional<std::chrono::steady_clock::time_point> last_report;
    std::uint64_t total = 0;
    HealReporter reporter;
    std::chrono::milliseconds interval{200};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// Reports "downloading" with `downloaded` of the total, at most once per interval; the first
// report of a run and a report of the whole total always go out.
void report_download_progress(ProgressContext& progress, std::uint64_t downloaded);

struct HealOutcome {
    bool healed = false;
    std::string error;           // when failed
    bool stale_present = false;  // when failed: the old audio model was still in place
    static HealOutcome Healed() { return HealOutcome{true, {}, false}; }
    bool operator==(const HealOutcome&) const = default;
};

// "Healed", or "Failed { error: \"...\", stale_present: true }" with the error escaped.
std::string debug_text(const HealOutcome& outcome);

// Whether `clap/clap_audio.onnx` is a regular file (links followed) in `models_dir`.
bool audio_model_present(const std::filesystem::path& models_dir);

// Reports the run's final failure ("degraded" while the old audio model is in place, else
// "failed"; canRetry true) and answers the Failed outcome.
HealOutcome heal_failed(const HealConfig& config, const HealReporter& reporter, std::string error);

}  // namespace velmo::models
