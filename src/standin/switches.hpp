// Run-time configuration of the stand-in sidecar, read once from the environment at start.
//
// Launch environment (set by the supervisor):
//   DATA_DIR                  folder of the index database (created when missing; "." when unset)
//   MODELS_DIR                accepted and ignored (there is no model to load)
//   SIDECAR_PORT              port to bind on 127.0.0.1; "0" or unset picks an ephemeral port
//   VELMO_SIDECAR_TOKEN       bearer token every route but /ping and CORS preflight requires
//   VELMO_LAUNCH_ID, VELMO_SIDECAR_GEN, VELMO_SIDECAR_INSTANCE, PYTHONUNBUFFERED  accepted, unused
//
// Stand-in settings:
//   VELMO_STANDIN_WARMUP_MS         milliseconds during which /health says model_ready false and the
//                                   search routes answer "model_loading" (default 1500)
//   VELMO_STANDIN_DEMO_LIBRARY=DIR  when the index has no library yet, add DIR as a library root and
//                                   ingest it at start
//
// Test switches (all off when unset or empty; only these variables are read):
//   VELMO_STANDIN_PORT_LINE_DELAY_MS=N   print the port line N ms after listening
//   VELMO_STANDIN_OMIT_PORT_LINE=1       listen but never print the port line
//   VELMO_STANDIN_STDERR_LINES=N         write N numbered lines to standard error at start
//   VELMO_STANDIN_EXIT_CODE=X            after the standard-error lines (and the crash report, when
//                                        asked), exit with code X before listening
//   VELMO_STANDIN_EXIT_DELAY_MS=N        with EXIT_CODE: listen and print the port line first, then
//                                        exit with code X N ms later
//   VELMO_STANDIN_CRASH_REPORT=1         write a crash report ("Fatal Python error: ..." followed by
//                                        "Current thread 0x..." and stack lines) to standard error;
//                                        right before an EXIT_CODE exit, else after the port line
//   VELMO_STANDIN_PING=fail|hang         /ping answers 503, or holds the connection without answering
//   VELMO_STANDIN_ETAG=weak|none         the stream route serves a weak entity tag, or none
//   VELMO_STANDIN_IGNORE_RANGE=1         the stream route ignores Range and answers 200 with the body
//   VELMO_STANDIN_ETAG_CHANGE_AFTER=K    from the (K+1)-th stream request on, the entity tag (and
//                                        Last-Modified) differ from those of the first K requests
//   VELMO_STANDIN_ERROR_IDS=ID:REASON,.. the file routes answer x-velmo-error "file_unavailable" with
//                                        x-velmo-error-reason REASON for these file ids
//   VELMO_STANDIN_NO_SAMPLE_RATE=1       the stream route leaves out x-velmo-sample-rate
//   VELMO_STANDIN_REFUSE_LAYOUT=1        the stream route answers x-velmo-layout "refused" (it
//                                        declares no channel layout)
//   VELMO_STANDIN_SERVE_AS_STORED=1      the stream route serves every file exactly as stored (FLAC
//                                        and AIFF included) instead of as WAV
//   VELMO_STANDIN_MODEL_LOADING_COUNT=N  the first N search requests answer "model_loading" (on top
//                                        of the warm-up)
//   VELMO_STANDIN_INGEST_DELAY_MS=N      each file of a scan takes at least N ms (a slow library)
//   VELMO_STANDIN_COPY_DELAY_MS=N        each block of 8,192 frames decoded into a served WAV copy
//                                        takes at least N ms more (a slow decode)
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmo::standin {

enum class PingMode { normal, fail, hang };
enum class EtagMode { strong, weak, none };

struct TestSwitches {
    std::optional<std::chrono::milliseconds> port_line_delay;
    bool omit_port_line = false;
    int stderr_lines = 0;
    std::optional<int> exit_code;
    std::optional<std::chrono::milliseconds> exit_delay;
    bool crash_report = false;
    PingMode ping = PingMode::normal;
    EtagMode etag = EtagMode::strong;
    bool ignore_range = false;
    std::optional<std::uint64_t> etag_change_after;
    std::map<std::int64_t, std::string> error_ids;  // file id -> x-velmo-error-reason
    bool no_sample_rate = false;
    bool refuse_layout = false;
    bool serve_as_stored = false;
    std::uint64_t model_loading_count = 0;
    std::chrono::milliseconds ingest_delay{0};
    std::chrono::milliseconds copy_delay{0};
};

struct StandinConfig {
    std::string data_dir = ".";
    std::uint16_t port = 0;
    std::string token;
    std::chrono::milliseconds warmup{1500};
    std::string demo_library;
    TestSwitches switches;
};

// Reads the configuration from an environment lookup (getenv in the executable). Malformed values
// of the test switches are reported in `problems` (one line each) and leave the switch off.
using EnvLookup = std::optional<std::string> (*)(const char* name);
StandinConfig read_config(EnvLookup lookup, std::string& problems);

}  // namespace velmo::standin
