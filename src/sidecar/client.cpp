#include "sidecar/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/startup_fault.hpp"
#include "diagnostics/failed.hpp"
#include "sidecar/identity.hpp"

namespace velmo::sidecar {

namespace {

constexpr std::string_view kCommand = "get_sidecar_endpoint";

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return out;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct SidecarHttpClient::Impl {
    CURL* curl = nullptr;
    std::string authorization;  // the whole header line; never logged
    std::chrono::milliseconds connect_timeout{10000};
    ~Impl() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

namespace {

struct Exchange {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    HttpResponse response;
    bool head_done = false;
    bool stopped_after_head = false;
    bool aborted_by_body = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {  // a new response head (after an interim one)
        ex->response.headers.clear();
        return n;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            ex->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
        }
        return n;
    }
    long status = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // end of an interim head
    ex->response.status = status;
    ex->head_done = true;
    if (ex->request->on_head && !ex->request->on_head(ex->response)) {
        ex->stopped_after_head = true;
        return 0;
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (!ex->head_done) {  // a body without a head we saw complete (HTTP/0.9 and the like)
        long status = 0;
        curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
        ex->response.status = status;
        ex->head_done = true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (ex->request->on_body) {
        if (!ex->request->on_body(bytes, n)) {
            ex->aborted_by_body = true;
            return 0;
        }
        return n;
    }
    ex->response.body.insert(ex->response.body.end(), bytes, bytes + n);
    return n;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    return std::nullopt;
}

SidecarHttpClient::SidecarHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SidecarHttpClient::~SidecarHttpClient() = default;
SidecarHttpClient::SidecarHttpClient(SidecarHttpClient&&) noexcept = default;
SidecarHttpClient& SidecarHttpClient::operator=(SidecarHttpClient&&) noexcept = default;

Result<HttpResponse, HttpFailure> SidecarHttpClient::get(const std::string& url, const HttpRequest& request) {
    CURL* curl = impl_->curl;
    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    ex.request = &request;
    ex.curl = curl;

    curl_slist* headers = nullptr;
    if (!impl_->authorization.empty()) headers = curl_slist_append(headers, impl_->authorization.c_str());
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->connect_timeout.count()));
    if (request.timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // The sidecar is on loopback: never hand the token to a proxy named by the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped_after_head)) return std::move(ex.response);
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (ex.aborted_by_body) message = "body consumer stopped the transfer";
    return err(HttpFailure{ex.head_done, std::move(message)});
}

bool is_readable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 32 && u <= 126);
    });
}

Result<SidecarHttpClient> sidecar_http_client(std::chrono::milliseconds connect_timeout) {
    global_init();
    auto impl = std::make_unique<SidecarHttpClient::Impl>();
    impl->curl = curl_easy_init();
    if (impl->curl == nullptr) return err("failed to initialise the HTTP client");
    impl->connect_timeout = connect_timeout;
    const std::string value = "Bearer " + sidecar_token();
    if (is_readable_header_value(value)) impl->authorization = "Authorization: " + value;
    return SidecarHttpClient(std::move(impl));
}

std::string status_text(long status) {
    static const std::pair<long, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return fmt::format("{} {}", status, reason);
    }
    return std::to_string(status);
}

nlohmann::ordered_json to_json(const SidecarEndpoint& endpoint) {
    nlohmann::ordered_json j;
    j["port"] = endpoint.port;
    j["token"] = endpoint.token;
    return j;
}

namespace {

std::optional<std::string> not_coming_text(app::StartupFaultSlot& fault_slot) {
    auto fault = app::current_startup_fault(fault_slot);
    if (!fault) return std::nullopt;
    return fmt::format("sidecar is not coming: launch failed ({})",
                       app::startup_fault_kind_name(fault->kind));
}

}  // namespace

Result<std::uint16_t> wait_for_sidecar_port(SidecarState& state, app::StartupFaultSlot& fault_slot) {
    std::unique_lock lock(state.port_mutex);
    state.port_ready.wait_for(lock, state.timings.endpoint_wait, [&] {
        return (state.port_known && state.port.load() != 0) || state.start_failed;
    });
    const std::uint16_t port = state.port.load();
    if (state.port_known && port != 0) return port;
    const bool failed = state.start_failed;
    lock.unlock();
    if (failed) {
        std::string text = not_coming_text(fault_slot)
                               .value_or("sidecar is not coming: launch failed (sidecar_start_failed)");
        return err(diagnostics::log_command_error(kCommand, text));
    }
    return err(
        diagnostics::log_command_error_str(kCommand, "timed out waiting for sidecar to report its port"));
}

Result<SidecarEndpoint> get_sidecar_endpoint(SidecarState& state, app::StartupFaultSlot& fault_slot) {
    std::string token = sidecar_token();
    if (const std::uint16_t port = state.port.load(); port != 0)
        return SidecarEndpoint{port, std::move(token)};
    if (auto text = not_coming_text(fault_slot)) return err(diagnostics::log_command_error(kCommand, *text));
    auto port = wait_for_sidecar_port(state, fault_slot);
    if (!port.ok()) return err(std::move(port.error()));
    return SidecarEndpoint{port.value(), std::move(token)};
}

Result<RegionSource, NativeExportError> fetch_region_source(const std::string& url, std::int64_t file_id,
                                                            std::chrono::milliseconds deadline) {
    auto client = sidecar_http_client();
    if (!client.ok()) return err(NativeExportError{"http_client_failed", client.error()});
    HttpRequest request;
    request.timeout = deadline;
    auto answer = client.value().get(url, request);
    if (!answer.ok()) {
        if (answer.error().head_received) {
            return err(NativeExportError{"stream_body_failed",
                                         "stream body read failed: " + answer.error().message});
        }
        return err(
            NativeExportError{"stream_fetch_failed", "stream fetch failed: " + answer.error().message});
    }
    HttpResponse& response = answer.value();
    if (auto e = response.header("x-velmo-error");
        e && is_readable_header_value(*e) && *e == "file_unavailable") {
        return err(
            NativeExportError{"file_unavailable", fmt::format("file_unavailable for file {}", file_id)});
    }
    if (response.status < 200 || response.status > 299) {
        return err(
            NativeExportError{"stream_status_error", "stream fetch failed: " + status_text(response.status)});
    }
    RegionSource out;
    if (auto rate = response.header("x-velmo-sample-rate"); rate && is_readable_header_value(*rate)) {
        out.declared_rate_text = *rate;
    }
    out.body = std::move(response.body);
    return out;
}

}  // namespace velmo::sidecar
