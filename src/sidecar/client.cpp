/*
 * Hands callers the port and token of the sidecar, and reads a file's whole stream from it over
 * HTTP. get_sidecar_endpoint looks first at the port held in SidecarState, then at a recorded
 * start fault, and blocks in wait_for_sidecar_port when neither settles the matter. Their error
 * texts go through the diagnostics log functions under one command name at the point of failure.
 * fetch_region_source stands apart: it takes a ready URL and sorts failures into RegionFetchError
 * kinds.
 */
#include "sidecar/client.hpp"

#include <fmt/format.h>

#include "diagnostics/failed.hpp"
#include "sidecar/identity.hpp"

namespace velmo::sidecar {

namespace {

constexpr std::string_view kCommand = "get_sidecar_endpoint";

}  // namespace

platform::http::Client sidecar_http_client(std::chrono::milliseconds connect_timeout) {
    return platform::http::Client(platform::http::ClientOptions{sidecar_token(), connect_timeout});
}

nlohmann::ordered_json to_json(const SidecarEndpoint& endpoint) {
    nlohmann::ordered_json j;
    j["port"] = endpoint.port;
    j["token"] = endpoint.token;
    return j;
}

namespace {

// Gives nothing when no fault is recorded. The callback is tested before the call, so a sink
// without one counts as having no fault.
std::optional<std::string> not_coming_text(const StartFaultSink& faults) {
    auto kind = faults.current ? faults.current() : std::nullopt;
    if (!kind) return std::nullopt;
    return fmt::format("sidecar is not coming: launch failed ({})", *kind);
}

}  // namespace

Result<std::uint16_t> wait_for_sidecar_port(SidecarState& state, const StartFaultSink& faults) {
    const SidecarState::PortWait waited = state.wait_for_port(state.timings().endpoint_wait);
    // Zero means the port is not known yet. Any other value wins, even if the start is also marked
    // as failed.
    if (waited.port != 0) return waited.port;
    // The state can report a failed start while the sink holds no fault, so a fixed text of the
    // same form fills the gap.
    if (waited.start_failed) {
        std::string text =
            not_coming_text(faults).value_or("sidecar is not coming: launch failed (sidecar_start_failed)");
        return err(diagnostics::log_command_error(kCommand, text));
    }
    return err(
        diagnostics::log_command_error_str(kCommand, "timed out waiting for sidecar to report its port"));
}

Result<SidecarEndpoint> get_sidecar_endpoint(SidecarState& state, const StartFaultSink& faults) {
    std::string token = sidecar_token();
    if (const std::uint16_t port = state.port(); port != 0) return SidecarEndpoint{port, std::move(token)};
    // Asked before waiting, so a launch already known to have failed does not use up
    // endpoint_wait.
    if (auto text = not_coming_text(faults)) return err(diagnostics::log_command_error(kCommand, *text));
    const std::uint16_t port = VELMO_TRY(wait_for_sidecar_port(state, faults));
    return SidecarEndpoint{port, std::move(token)};
}

Result<RegionSource, RegionFetchError> fetch_region_source(const std::string& url, std::int64_t file_id,
                                                           std::chrono::milliseconds deadline) {
    const platform::http::Client client = sidecar_http_client();
    platform::http::Request request;
    request.timeout = deadline;
    // The head alone decides an error answer: its body is not read, so a refusal whose body breaks off
    // is still the refusal it announced.
    std::optional<RegionFetchError> refused;
    // The header is tested before the status: a 404 with file_unavailable becomes FileUnavailable,
    // a plain 404 becomes StatusError. Returning false stops the fetch at the head.
    request.on_head = [&](const platform::http::Response& head) {
        if (auto e = platform::http::readable_header(head.headers, "x-velmo-error");
            e && *e == "file_unavailable")
            refused = RegionFetchError{RegionFetchError::Kind::FileUnavailable,
                                       fmt::format("file_unavailable for file {}", file_id)};
        else if (head.status < 200 || head.status > 299)
            refused =
                RegionFetchError{RegionFetchError::Kind::StatusError,
                                 "stream fetch failed: " + platform::http::status_text_or_code(head.status)};
        return !refused;
    };
    auto answer = client.get(url, request);
    // Must come before the look at the answer, since a fetch stopped at the head could otherwise
    // be sorted as a broken body.
    if (refused) return err(std::move(*refused));
    if (!answer.ok()) {
        const platform::http::Failure& f = answer.error();
        if (f.kind == platform::http::FailureKind::Setup)
            return err(RegionFetchError{RegionFetchError::Kind::ClientFailed, f.message});
        if (f.head_received)
            return err(RegionFetchError{RegionFetchError::Kind::BodyFailed,
                                        "stream body read failed: " + f.message});
        return err(
            RegionFetchError{RegionFetchError::Kind::FetchFailed, "stream fetch failed: " + f.message});
    }
    platform::http::Response& response = answer.value();
    RegionSource out;
    out.declared_rate_text = platform::http::readable_header(response.headers, "x-velmo-sample-rate");
    out.body = std::move(response.body);
    return out;
}

}  // namespace velmo::sidecar
