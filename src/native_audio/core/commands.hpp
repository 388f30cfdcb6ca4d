// Records that cross the bridge for the native audio commands: the transport command and its parameters
// (parse and sanitising), the load's error record and answer, and the two rules that turn a generic
// `stream_not_open` into a more precise failure from what the stream owner has recorded.
//
// Everything here is pure and runs on the thread serving the invocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmo::native_audio {

// ---- Transport command -------------------------------------------------------------------------------

// Playback parameters as the page sends them.
struct NativeParams {
    double rate = 1.0;
    double pitch_semitones = 0.0;
    bool preserve_pitch = false;
    double volume = 1.0;
    std::optional<double> region_start_s;
    std::optional<double> region_end_s;
    bool loop_region = false;
    bool loop_file = false;
};

// The playback speeds and transpositions the page offers, which the signal path is measured for;
// sanitize_params brings anything beyond them to the nearest end.
inline constexpr double kMinPlaybackRate = 0.1;
inline constexpr double kMaxPlaybackRate = 10.0;
inline constexpr double kMaxPitchSemitones = 12.0;

// Parameters as the engine's transport command carries them, in its order.
struct TransportParams {
    bool region_valid = false;
    double region_start_s = 0.0;  // carried as they came when !region_valid (0.0 for an absent bound)
    double region_end_s = 0.0;
    double rate = 1.0;
    double pitch_semitones = 0.0;
    double volume = 1.0;
    bool preserve_pitch = false;
    bool loop_region = false;
    bool loop_file = false;
};

enum class NativeCmdKind : std::uint8_t { Play, PlayPause, Seek, Stop, Sync };

// A transport command. `pos_s` is meaningful for Play and Seek only (0.0 otherwise); `tag` for Stop only
// (empty when absent).
struct NativeCmd {
    NativeCmdKind kind = NativeCmdKind::Play;
    std::uint64_t seq = 0;
    std::uint64_t gen = 0;
    double pos_s = 0.0;
    NativeParams params;
    std::string tag;
};

// Parses the command from JSON text. Sees what a parsed value has lost: a listed key given twice is an
// error ("duplicate field `seq`"), and integers keep their form.
Result<NativeCmd> parse_native_cmd_text(std::string_view json_text);
// Parses the command from an already parsed value (duplicate keys have been collapsed by then).
Result<NativeCmd> parse_native_cmd(const nlohmann::json& value);
// The same for a parameter object or array alone.
Result<NativeParams> parse_native_params_text(std::string_view json_text);

// Rate: finite and > 0, else 1.0. Pitch: finite, else 0.0. Volume: finite clamped to [0, 2], else 1.0.
// The region is valid when both bounds are present and end > start.
TransportParams sanitize_params(const NativeParams& p);

// ---- Load errors and answer --------------------------------------------------------------------------

enum class NativeLoadErrorCode : std::uint8_t {
    AudioClientUnattached,
    SourceFetchFailed,
    FileMissing,
    FileUnavailable,
    LoadFailed,
    Superseded,
    StreamNotOpen,
    OutputDeviceBusy,
    OutputDeviceGone,
    OutputFormatRefused,
    OutputOpenFailed,
    AudioEngineUnresponsive,
    AudioEngineGone,
};

// The stable snake_case name, e.g. "stream_not_open".
const char* native_load_error_code_name(NativeLoadErrorCode c);

struct NativeLoadError {
    NativeLoadErrorCode code = NativeLoadErrorCode::LoadFailed;
    std::string message;

    // {"code": ..., "message": ...} in that order.
    nlohmann::ordered_json to_json() const;
    // The text form of the other commands: code, ": ", message.
    std::string to_text() const;
    bool operator==(const NativeLoadError&) const = default;
};

// Message builders; {command} is "native_audio_load", "native_audio_cmd" or "native_audio_cancel_load".
NativeLoadError audio_client_unattached_error(std::string_view command, std::uint64_t id);
NativeLoadError file_missing_error(std::string_view command, std::int64_t file_id);
NativeLoadError file_unavailable_error(std::string_view command, std::int64_t file_id);
NativeLoadError superseded_error(std::string_view command, std::uint64_t request_id, std::uint64_t newest,
                                 bool cancelled);
// "{command}: Velmo's audio engine has stopped ... [action=restart_velmo] ({detail})".
NativeLoadError audio_engine_gone_error(std::string_view command, std::string_view detail);
// Plain "{command}: {detail}" with the given code (source_fetch_failed, load_failed, stream_not_open).
NativeLoadError command_error(NativeLoadErrorCode code, std::string_view command, std::string_view detail);

// `load_failed` for a source with more than kMaxSourceChannels (64) channels; none within the limit.
// Apply it to the parsed header's channel count and to a decoded source's channel count alike.
std::optional<NativeLoadError> source_channel_limit_error(std::string_view command, std::uint64_t channels);

// The answer of a successful load.
struct NativeLoadResult {
    std::uint64_t gen = 0;
    double duration_s = 0.0;
    std::uint32_t source_rate = 0;
    std::uint64_t source_channels = 0;
    std::uint32_t device_rate = 0;
    bool streamed = false;
    std::string source_layout;

    // Compact JSON with the keys gen, duration_s, source_rate, source_channels, device_rate, streamed,
    // source_layout in that order; a non-finite duration is written as null.
    std::string to_json_text() const;
};

// ---- Replacing stream_not_open -----------------------------------------------------------------------

enum class OpenFailureClass : std::uint8_t { DeviceBusy, DeviceGone, FormatRefused, Other };

// The stream owner's record of its last failed output open.
struct OpenFailure {
    std::string detail;
    OpenFailureClass cls = OpenFailureClass::Other;
};

// Stages of a device call of the stream owner (low byte of its device-call word).
enum class DeviceCallStage : std::uint8_t {
    Entered = 1,
    Deriving = 2,
    Building = 3,
    Closing = 4,
    Querying = 5
};

// "entered", "deriving", "building", "closing", "querying".
const char* device_call_stage_name(DeviceCallStage s);

// The owner watchdog's record of a device call that has not returned.
struct EngineUnresponsiveState {
    std::uint64_t call = 0;
    DeviceCallStage stage = DeviceCallStage::Entered;
    std::uint64_t elapsed_ms = 0;
};

// A `stream_not_open` error becomes the output code of the recorded failure's class, with the recorded
// text as its detail; any other error, or no record, passes unchanged. The caller copies the record
// under the owner's lock.
NativeLoadError map_open_failure(NativeLoadError error, const std::optional<OpenFailure>& last_open_failure);

// When `check` is set, a `stream_not_open` error becomes `audio_engine_unresponsive` while the recorded
// call still hangs: `device_call_word` (call << 8 | stage) is at least 256, its stage byte is 1..5 and
// its call equals the record's. Otherwise the error passes unchanged.
NativeLoadError engine_unresponsive_error(std::string_view command, bool check, NativeLoadError error,
                                          const std::optional<EngineUnresponsiveState>& record,
                                          std::uint64_t device_call_word);

}  // namespace velmo::native_audio
