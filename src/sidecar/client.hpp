// The back end's HTTP client for the sidecar (every request carries the bearer token), the
// endpoint command that hands the page the port and token, and the whole-file region read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "sidecar/start_fault.hpp"
#include "sidecar/state.hpp"
#include "util/result.hpp"

namespace velmo::sidecar {

// A client whose every request carries "Authorization: Bearer <token>" (left out should the token
// hold a control character), with a connect limit and no overall limit.
platform::http::Client sidecar_http_client(
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string token;
};

// {"port": .., "token": ..} in that order.
nlohmann::ordered_json to_json(const SidecarEndpoint& endpoint);

// Blocks until the port is known (the answer) or for at most timings.endpoint_wait, or until the
// start has failed. The time-out is recorded as a failed get_sidecar_endpoint.
Result<std::uint16_t> wait_for_sidecar_port(SidecarState& state, const StartFaultSink& faults);

// The command get_sidecar_endpoint: at once when the port is known; refused when the start has
// failed (a start-up fault in `faults`); otherwise after waiting for the port. Every failure is
// recorded once.
Result<SidecarEndpoint> get_sidecar_endpoint(SidecarState& state, const StartFaultSink& faults);

struct RegionSource {
    std::vector<std::uint8_t> body;
    std::optional<std::string> declared_rate_text;  // x-velmo-sample-rate when readable
};

// Why the whole-file read failed, with the one sentence that says so (the region export maps each
// kind to its own error code).
struct RegionFetchError {
    enum class Kind : std::uint8_t {
        ClientFailed,     // the HTTP client could not be set up for the request
        FetchFailed,      // no answer came (connect, send or head)
        FileUnavailable,  // the sidecar answered x-velmo-error: file_unavailable, whatever the status
        StatusError,      // an answer outside 2xx
        BodyFailed,       // the answer's body broke off
    };
    Kind kind = Kind::FetchFailed;
    std::string message;
};

// GET `url` (the sidecar's /file/<id>/stream) and the whole body. `deadline` bounds the whole
// fetch (0: only the client's connect limit).
Result<RegionSource, RegionFetchError> fetch_region_source(
    const std::string& url, std::int64_t file_id,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

}  // namespace velmo::sidecar
