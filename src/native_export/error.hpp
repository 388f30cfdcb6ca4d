// The one error record of region export: a stable code and one sentence saying what failed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/decode.hpp"

namespace velmo::native_export {

// The 32 codes in their fixed order (that of diagnostics/export_codes.hpp); the index never leaves the
// process, the texts are the outside form.
enum class NativeExportCode : std::uint8_t {
    unsupported,
    sidecar_port_unknown,
    http_client_failed,
    stream_fetch_failed,
    file_unavailable,
    stream_status_error,
    stream_body_failed,
    stream_fetch_timeout,
    declared_rate_unavailable,
    render_task_failed,
    write_invalid_name,
    write_missing_key,
    write_dir_create_failed,
    write_claim_create_failed,
    write_names_exhausted,
    write_fresh_write_failed,
    write_rewrite_failed,
    probe_unreadable,
    no_audio_track,
    timeline_unproven,
    monitoring_unadmitted,
    rate_unreadable,
    rate_disputed,
    no_decoder,
    packet_read_failed,
    decode_failed,
    rate_changed_midstream,
    channels_changed_midstream,
    empty_decode,
    rendered_rate_mismatch,
    riff_oversize,
    header_overflow,
};

inline constexpr std::size_t kNativeExportCodeCount = 32;

struct NativeExportError {
    NativeExportCode code = NativeExportCode::unsupported;
    std::string message;

    bool operator==(const NativeExportError&) const = default;
};

// The code's snake_case text, e.g. "write_names_exhausted".
std::string_view export_code_str(NativeExportCode code);

// The code whose text is `text`, if any.
std::optional<NativeExportCode> export_code_from_str(std::string_view text);

// {"code": <text>, "message": <text>}, in that order.
nlohmann::ordered_json to_json(const NativeExportError& error);

// The decode's refusal as the export's error: the code of the same name, the same message.
NativeExportError export_error_of(formats::DecodeError error);

// "<code>: <message>", the form the whole-file load carries inside its own failure.
std::string export_error_text(const NativeExportError& error);

// Records the failure of `command` as a failed command with the code's text as error_code and returns
// the same error.
NativeExportError log_export_command_error(std::string_view command, NativeExportError error);

}  // namespace velmo::native_export
