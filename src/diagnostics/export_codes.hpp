// The texts of region export's error codes: the export answers the page with them and records them
// as a failed command's error_code, and the intake accepts them (and the page's "untyped") in the
// page's own reports of a failed export. The export's NativeExportCode follows this order.
#pragma once

#include <array>
#include <string_view>

namespace velmo::diagnostics {

inline constexpr std::array<std::string_view, 32> kExportCodeTexts = {
    "unsupported",
    "sidecar_port_unknown",
    "http_client_failed",
    "stream_fetch_failed",
    "file_unavailable",
    "stream_status_error",
    "stream_body_failed",
    "stream_fetch_timeout",
    "declared_rate_unavailable",
    "render_task_failed",
    "write_invalid_name",
    "write_missing_key",
    "write_dir_create_failed",
    "write_claim_create_failed",
    "write_names_exhausted",
    "write_fresh_write_failed",
    "write_rewrite_failed",
    "probe_unreadable",
    "no_audio_track",
    "timeline_unproven",
    "monitoring_unadmitted",
    "rate_unreadable",
    "rate_disputed",
    "no_decoder",
    "packet_read_failed",
    "decode_failed",
    "rate_changed_midstream",
    "channels_changed_midstream",
    "empty_decode",
    "rendered_rate_mismatch",
    "riff_oversize",
    "header_overflow",
};

// What the page reports for a failure that carried no export code.
inline constexpr std::string_view kUntypedExportCode = "untyped";

}  // namespace velmo::diagnostics
