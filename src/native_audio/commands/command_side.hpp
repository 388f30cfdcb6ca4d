// The native audio command side: the process-wide engine cell (the engine starts on the first command
// that needs it, once), the audio id block check, the transport command, the control messages to the
// stream owner, the state answers, the analysis buffer, and the load.
//
// Every function answers what the page receives: a JSON value, raw bytes, or a rejection (a text for
// every command but the load, whose rejection is a {code, message} object).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "native_audio/core/commands.hpp"
#include "native_audio/engine/stream.hpp"
#include "platform/audio/output.hpp"
#include "util/event_sink.hpp"

namespace velmo::native_audio {

// What the commands need of the application, handed in at setup.
struct CommandEnv {
    util::EventSink* events = nullptr;             // the page's events; see release_event_sink
    std::function<std::uint64_t()> blocks_issued;  // audio id blocks given out so far
    std::function<platform::audio::OutputHostPtr()> output_host;
    EngineConfig engine_config;
};
// Replaces the environment. An engine already running keeps running: its events go to the new sink
// from here on, and none is still on its way to the old one once this returns.
void set_command_env(CommandEnv env);
// Takes `events` away when it is still the environment's sink (its application is ending): events are
// dropped from then on, and none is still on its way to it once this returns.
void release_event_sink(const util::EventSink* events);

struct EngineShared {
    EngineHandle handle;
    std::atomic<bool> engine_gone_reported{false};
};
using EngineSharedRef = std::shared_ptr<EngineShared>;

// The running engine, started when the cell is empty; the start failure text otherwise.
Result<EngineSharedRef> ensure_engine();
// The running engine, never started here.
EngineSharedRef running_engine();
// Ends the engine of the cell (tests that need a fresh engine).
void reset_engine_for_tests();

std::optional<NativeLoadError> check_client_attached(std::uint64_t value, std::string_view command);

using Answer =
    Result<nlohmann::ordered_json>;  // JSON answer (members in the order made), or the rejection text

Answer native_audio_cmd(const Result<NativeCmd>& cmd);
// The transport command of an invocation: read from the page's own text of the arguments, so that a
// key given twice inside "cmd" is seen; from the parsed value when the text is not at hand.
Result<NativeCmd> native_cmd_from_args(std::string_view raw_args, const nlohmann::json& args);
// The text of the top-level member `key` of the JSON object `object_text` (its last occurrence).
std::optional<std::string_view> raw_member_text(std::string_view object_text, std::string_view key);
Answer native_audio_cancel_load(std::uint64_t request_id);
Answer native_audio_clock_now();
Result<std::vector<std::uint8_t>> native_audio_analysis(std::uint64_t gen, std::uint64_t since_revision);
Answer native_audio_fault_state(std::uint64_t gen);
Answer native_audio_stall_state(std::uint64_t gen);
Answer native_audio_delivery_state();
Answer native_audio_table_refusal_state();
Answer native_audio_engine_unresponsive_state();
Answer native_audio_engine_gone();
Answer native_audio_device_changed();
Answer native_audio_fill_poke();
Answer native_audio_force_reopen();
Answer native_audio_surround_pref(bool enabled);

struct LoadArgs {
    std::int64_t file_id = 0;
    std::uint64_t request_id = 0;
    std::optional<std::uint64_t> max_wait_ms;
    std::uint16_t port = 0;
    std::string token;
};
// The answer (NativeLoadResult as JSON) or the NativeLoadError.
Result<nlohmann::ordered_json, NativeLoadError> native_audio_load(const LoadArgs& args);

// Emits an app event through the environment's sink; false when it was not handed on (no sink).
bool emit_app_event(std::string_view event, const nlohmann::ordered_json& payload);
// Records, once per engine, that its stream owner is gone (the detail redacted).
void report_engine_gone(EngineShared& e, const std::string& detail);

// max_wait_ms clamped to 1..5000; 5000 when absent.
std::chrono::milliseconds verdict_wait(std::optional<std::uint64_t> max_wait_ms);

}  // namespace velmo::native_audio
