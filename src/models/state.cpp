/*
 * Builds the heal's states, stores and publishes them, and renders them as JSON or as a log text.
 * A state starts from new_heal_state and has its optional fields filled in by the caller; progress
 * and failure states then go to a reporter, while emit_heal_state writes the shared record under
 * its mutex and sends the event. The helpers that take a reporter accept an empty one and then
 * skip the report.
 */
#include "models/state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velmo::models {

namespace fs = std::filesystem;

std::string_view phase_name(HealPhase phase) {
    switch (phase) {
        case HealPhase::idle:
            return "idle";
        case HealPhase::checking:
            return "checking";
        case HealPhase::waiting:
            return "waiting";
        case HealPhase::downloading:
            return "downloading";
        case HealPhase::verifying:
            return "verifying";
        case HealPhase::installing:
            return "installing";
        case HealPhase::done:
            return "done";
        case HealPhase::degraded:
            return "degraded";
        case HealPhase::failed:
            return "failed";
    }
    // Reached by a value outside the enumerators, since each of them returns above.
    return "idle";
}

nlohmann::ordered_json to_json(const HealState& state) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = std::string(phase_name(state.phase));
    j["modelsVersion"] = state.models_version;
    if (state.downloaded_bytes) j["downloadedBytes"] = *state.downloaded_bytes;
    if (state.total_bytes) j["totalBytes"] = *state.total_bytes;
    if (state.error) j["error"] = *state.error;
    j["canRetry"] = state.can_retry;
    return j;
}

HealState new_heal_state(HealPhase phase) {
    HealState s;
    s.phase = phase;
    return s;
}

void emit_heal_state(util::EventSink& events, ModelsHealShared& shared, HealState state) {
    {
        // Held for the copy alone. Emitting under it would block a listener that asks for the
        // current state on the same thread.
        std::lock_guard lock(shared.state_mutex);
        shared.current = state;
    }
    (void)events.emit(kHealStateEvent, to_json(state));
}

HealState get_models_heal_state(ModelsHealShared& shared) {
    std::lock_guard lock(shared.state_mutex);
    return shared.current;
}

void report_download_progress(ProgressContext& progress, std::uint64_t downloaded) {
    auto now = progress.now();
    // With an interval of 200 ms and a report at 1000 ms, a call at 1150 is dropped and one at
    // 1200 goes out. A dropped call leaves last_report alone, so frequent calls cannot keep
    // pushing the next report back.
    if (progress.last_report && now - *progress.last_report < progress.interval &&
        downloaded != progress.total)
        return;
    progress.last_report = now;
    HealState s = new_heal_state(HealPhase::downloading);
    s.downloaded_bytes = downloaded;
    s.total_bytes = progress.total;
    if (progress.reporter) progress.reporter(std::move(s));
}

namespace {

// Text quoted the way the outcome line shows it.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Made valid first, so that the byte tests below can rely on whole UTF-8 sequences.
    std::string valid = util::to_utf8_lossy(text);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            // C1 controls (U+0080..U+009F)
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
            // Steps over the second byte, which would otherwise be written out again on its own.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string debug_text(const HealOutcome& outcome) {
    if (outcome.healed) return "Healed";
    return "Failed { error: " + debug_quoted(outcome.error) +
           ", stale_present: " + (outcome.stale_present ? "true" : "false") + " }";
}

bool audio_model_present(const fs::path& models_dir) {
    std::error_code ec;
    // The error_code overload turns a missing folder or a failed lookup into false instead of an
    // exception.
    return fs::is_regular_file(models_dir / "clap" / "clap_audio.onnx", ec);
}

HealOutcome heal_failed(const HealConfig& config, const HealReporter& reporter, std::string error) {
    bool stale = audio_model_present(config.models_dir);
    HealState s = new_heal_state(stale ? HealPhase::degraded : HealPhase::failed);
    // Copied, because the outcome returned below still needs the text.
    s.error = error;
    s.can_retry = true;
    if (reporter) reporter(std::move(s));
    return HealOutcome{false, std::move(error), stale};
}

}  // namespace velmo::models
