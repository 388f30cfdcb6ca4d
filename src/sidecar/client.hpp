// The back end's HTTP client for the sidecar (every request carries the bearer token), the
// endpoint command that hands the page the port and token, and the whole-file region read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/state.hpp"
#include "util/result.hpp"

namespace velmo::app {
struct StartupFaultSlot;
}

namespace velmo::sidecar {

struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
    std::vector<std::uint8_t> body;

    // The first value of header `name` (any case), raw.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
    bool head_received = false;  // the failure came while reading the body
    std::string message;         // the client library's error text
};

struct HttpRequest {
    std::vector<std::pair<std::string, std::string>> headers;  // besides the defaults
    std::chrono::milliseconds timeout{0};                      // whole request; 0: none
    // Called once the response head has arrived; returning false ends the request there
    // (the answer is then the head with an empty body).
    std::function<bool(const HttpResponse& head)> on_head;
    // When set, body bytes go here instead of into `body`; returning false aborts the request.
    std::function<bool(const std::uint8_t* data, std::size_t size)> on_body;
};

// One client: its own connection(s), the Authorization default header and a connect limit.
// Use it from one thread at a time.
class SidecarHttpClient {
  public:
    ~SidecarHttpClient();
    SidecarHttpClient(SidecarHttpClient&&) noexcept;
    SidecarHttpClient& operator=(SidecarHttpClient&&) noexcept;

    Result<HttpResponse, HttpFailure> get(const std::string& url, const HttpRequest& request = {});

    struct Impl;

  private:
    friend Result<SidecarHttpClient> sidecar_http_client(std::chrono::milliseconds);
    explicit SidecarHttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A new client whose every request carries "Authorization: Bearer <token>" (left out should the
// value hold a control character), with a connect limit and no overall limit.
Result<SidecarHttpClient> sidecar_http_client(
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));

// Every byte a tab or in 32..126.
bool is_readable_header_value(std::string_view value);

// "404 Not Found": the status and its standard reason phrase (the number alone when unknown).
std::string status_text(long status);

struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string token;
};

// {"port": .., "token": ..} in that order.
nlohmann::ordered_json to_json(const SidecarEndpoint& endpoint);

// Blocks until the port is known (the answer) or for at most timings.endpoint_wait, or until the
// start has failed. The time-out is recorded as a failed get_sidecar_endpoint.
Result<std::uint16_t> wait_for_sidecar_port(SidecarState& state, app::StartupFaultSlot& fault_slot);

// The command get_sidecar_endpoint: at once when the port is known; refused when the start has
// failed; otherwise after waiting for the port. Every failure is recorded once.
Result<SidecarEndpoint> get_sidecar_endpoint(SidecarState& state, app::StartupFaultSlot& fault_slot);

struct RegionSource {
    std::vector<std::uint8_t> body;
    std::optional<std::string> declared_rate_text;  // x-velmo-sample-rate when readable
};

struct NativeExportError {
    std::string code;  // http_client_failed, stream_fetch_failed, file_unavailable, stream_status_error,
                       // stream_body_failed
    std::string message;
};

// GET `url` (the sidecar's /file/<id>/stream) and the whole body. `deadline` bounds the whole
// fetch (0: only the client's connect limit).
Result<RegionSource, NativeExportError> fetch_region_source(
    const std::string& url, std::int64_t file_id,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

}  // namespace velmo::sidecar
