// The process-wide diagnostics state and the entries every subsystem writes records through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/record.hpp"
#include "diagnostics/sink.hpp"

namespace velmo::diagnostics {

// The diagnostics folder: VELMO_DIAG_DIR when it holds a non-blank value (used exactly as given),
// otherwise <data folder>/diagnostics. Not created here.
std::filesystem::path diag_dir(const std::filesystem::path& data_folder);

// Builds the process-wide state once; later calls do nothing. Reads VELMO_DIAG_DISABLED and
// VELMO_DIAG_VERBOSE ("1" exactly switches them on), loads or creates the redaction salt and
// opens the back-end and front-end logs. Never fails.
void init_diag_state(const std::filesystem::path& diag_folder);

// Writes one back-end record to velmo-rust.log. Safe from any thread; never fails. Discarded
// before init_diag_state has run and below the minimum level (INFO, or TRACE when verbose).
void diag_event(std::string_view event, Level level, std::string_view msg, Fields fields = {});

// Writes one record of what the sidecar printed to velmo-python.log (same guarantees).
void python_log_event(std::string_view event, Level level, std::string_view msg, Fields fields = {});

// The sidecar supervisor tells python_log_event where to read the current sidecar generation.
void set_sidecar_generation_source(std::uint32_t (*source)());

// This process's launch id, made on first use and kept for the life of the process.
const std::string& launch_id();

// A fresh UUIDv4 text (lower case, 8-4-4-4-12).
std::string new_launch_id();

// "search" when the ASCII-lower-cased product name contains "search", otherwise "builder".
std::string build_variant(std::string_view product_name);

struct LaunchContext {
    std::string launch_id;
    std::string app_version;
    std::string variant;  // "search" or "builder"
};

// {"launch_id", "app_version", "variant"} in that order.
nlohmann::ordered_json to_json(const LaunchContext& context);

// The command diag_launch_context. Cannot fail.
LaunchContext diag_launch_context(std::string_view app_version, std::string_view product_name);

// ---------------------------------------------------------------------------------------------
// The state itself, for the diagnostics modules and their tests.

struct DiagSwitches {
    bool disabled = false;  // VELMO_DIAG_DISABLED == "1"
    bool verbose = false;   // VELMO_DIAG_VERBOSE == "1"
};

// Reads the two switches from the environment.
DiagSwitches read_diag_switches();

class DiagLogger {
  public:
    DiagLogger(std::string launch_id, std::shared_ptr<Sink> sink, Level min_level,
               std::optional<std::string> degraded_reason = std::nullopt);

    void emit(std::string_view event, Level level, std::string_view msg, Fields fields) const;

    const std::string& launch_id() const { return launch_id_; }
    const std::optional<std::string>& degraded_reason() const { return degraded_reason_; }
    const std::shared_ptr<Sink>& sink() const { return sink_; }
    Level min_level() const { return min_level_; }

  private:
    std::string launch_id_;
    std::optional<std::string> degraded_reason_;
    std::chrono::steady_clock::time_point start_;
    std::shared_ptr<Sink> sink_;
    mutable std::atomic<std::uint64_t> seq_{0};
    Level min_level_;
};

struct DiagState {
    DiagState(std::string id, std::shared_ptr<Sink> sink, Level logger_min,
              std::optional<std::string> degraded_reason = std::nullopt)
        : logger(std::move(id), std::move(sink), logger_min, std::move(degraded_reason)) {}

    DiagLogger logger;
    std::filesystem::path dir;
    std::filesystem::path python_log_path;
    std::optional<std::vector<unsigned char>> salt;
    std::shared_ptr<Sink> web_sink;
    mutable std::atomic<std::uint64_t> python_seq{0};
    mutable std::atomic<std::uint64_t> python_dropped{0};
    mutable std::atomic<bool> python_torn{false};  // a write stopped part-way
    bool disabled = false;
    Level min_level = Level::Info;  // of front-end and sidecar-output records

    // Origin of the sidecar-output records' mono_ms, fixed by the first one written.
    mutable std::atomic<std::int64_t> python_origin_ns{-1};
};

// Builds a state for `folder` with the given switches (what init_diag_state does, without
// publishing it). Used by init_diag_state and by tests that need a state of their own.
std::unique_ptr<DiagState> make_diag_state(const std::filesystem::path& folder, DiagSwitches switches);

// Writes a sidecar-output record through `state` (python_log_event on the global state).
void write_python_record(const DiagState& state, std::string_view event, Level level, std::string_view msg,
                         Fields fields);

// The published state, or nullptr before init_diag_state has run.
const DiagState* diag_state();

// Reads redaction.salt in `folder` (16 bytes or more) or writes a fresh 32-byte one (mode 0600).
std::optional<std::vector<unsigned char>> load_or_create_salt(const std::filesystem::path& folder);

}  // namespace velmo::diagnostics
