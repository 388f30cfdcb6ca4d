// What the route areas of the stand-in's HTTP server share: the answer envelope, request-field
// readers, the server-wide state, and one installer per route area. Internal to the server.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "standin/ingest.hpp"
#include "standin/search.hpp"
#include "standin/served.hpp"
#include "standin/store.hpp"
#include "standin/switches.hpp"
#include "util/result.hpp"

namespace velmo::standin::routes {

using Clock = std::chrono::steady_clock;

std::string dump(const Json& j);
void send_json(httplib::Response& res, int status, const Json& envelope);
// {success: true, data, error: null} with 200.
void ok(httplib::Response& res, Json data);
// {success: false, data: null, error} with `status`.
void fail(httplib::Response& res, int status, const std::string& error);

// The body as a JSON object (an empty body is an empty object).
Result<Json> body_object(const httplib::Request& req);
Result<std::string> text_field(const Json& body, const char* key, bool required = true);
Result<bool> bool_field(const Json& body, const char* key, std::optional<bool> fallback = std::nullopt);

std::optional<std::int64_t> parse_id(const std::string& s);
bool is_directory(const std::string& p);
std::int64_t mtime_ns_of(const struct stat& st);

// State every route area may read: configuration, the index, the scan, the served-file cache,
// the warm-up and the text-index integrity.
struct ServerState {
    ServerState(const StandinConfig& c, Store& s, Ingest& i);

    StandinConfig cfg;
    Store& store;
    Ingest& ingest;
    Search search;
    ServedFiles served;
    Clock::time_point started;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> stream_requests{0};
    std::atomic<std::uint64_t> model_loading_left{0};

    std::mutex integrity_mu;
    std::string integrity_status = "ok";
    std::int64_t integrity_recoverable = 0;
    std::optional<std::string> repair_error;

    bool model_ready() const;
    // True (after answering "model_loading") while the search routes must wait.
    bool refuse_while_loading(httplib::Response& res);
    // Compares the file rows with the text index rows.
    void check_integrity();
};

// /ping, /health, /file/{id}/stream and /file/{id}/waveform.
void install_file_routes(httplib::Server& svr, ServerState& state);
// /search/text, /search/audio, /search/audio-path and /library/browse.
void install_search_routes(httplib::Server& svr, ServerState& state);
// /library/{status,folders,setup,remove,ignore,enabled,remap,rehash,rescan,stop,repair-index}.
void install_library_routes(httplib::Server& svr, ServerState& state);
// /favorites, /favorites/folder, /favorites/folder/name and /favorites/exclusion.
void install_favorite_routes(httplib::Server& svr, ServerState& state);
// /settings/device.
void install_settings_routes(httplib::Server& svr, ServerState& state);

}  // namespace velmo::standin::routes
