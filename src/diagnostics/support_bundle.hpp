// The diagnostics bundle: a zip of the manifest, the logs, the redacted configuration and the
// sidecar's /health answer, written beside the destination and renamed into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmo::diagnostics {

struct ExportRequest {
    std::filesystem::path dest;
    std::string app_version;
    std::string variant;  // "search" or "builder"
    std::filesystem::path data_dir;
    std::uint16_t sidecar_port = 0;  // 0 while the sidecar has not announced one
    std::string sidecar_token;       // bearer token for /health
    bool include_names = false;
    std::string os_version;                          // the platform's version text ("" when unknown)
    std::chrono::milliseconds health_timeout{2000};  // connect, read and write, each
};

struct InventoryEntry {
    std::string path;  // entry name in the archive
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
};

struct ExportManifest {
    std::string exported_at;
    std::string app_version;
    std::string variant;
    std::string updater_channel = "stable";
    std::string os = "linux";
    std::string os_version;
    std::string arch = "x86_64";
    std::string device = "unknown";
    std::string gpu_class;
    std::vector<std::string> included;
    std::string selected;
    std::uint64_t files_indexed = 0;
    std::uint64_t fts5_rows = 0;
    std::uint64_t dropped_events = 0;
    std::optional<std::string> degraded_reason;
    bool salt_present = false;
};

// Writes the bundle; the archive path as text on success, else the error text ("create zip: ",
// "zip <entry>: ", "finish zip: " or "finalize zip: " and the cause). dest is untouched on failure.
Result<std::string> write_export_bundle(const ExportRequest& request);

// The command diag_export_bundle: write_export_bundle, recording a failure as ipc.command_error.
Result<std::string> diag_export_bundle(const ExportRequest& request);

bool is_exportable_log_name(const std::filesystem::path& path);
InventoryEntry export_inventory_entry(std::string entry_name, std::string_view content);
std::string write_manifest_json(const ExportManifest& manifest, const std::vector<InventoryEntry>& files);

// GET /health over a raw TCP connection to 127.0.0.1:port; {"unreachable": true} when the sidecar
// cannot be asked or answers no JSON.
nlohmann::json fetch_health(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout);

// Extracts the body of a raw HTTP/1.1 answer: chunked bodies are decoded and Content-Length is
// honoured; without either, everything after the header block up to the next empty line.
std::string http_answer_body(std::string_view raw);

// Launch ids of velmo-rust.log in order of first appearance, at most `limit`.
std::vector<std::string> launch_ids_in_log(std::string_view log_text, std::size_t limit = 20);

}  // namespace velmo::diagnostics
