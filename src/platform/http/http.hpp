// The one HTTP client of the back end, over libcurl.
//
// Every request goes straight to the URL it names: no proxy from the environment, no redirects
// followed, certificate checks left on. A client may carry a bearer token that it adds to each
// request and never logs. Requests have a connect limit, an optional whole-request deadline and an
// optional longest wait for the next bytes; a caller can cancel between chunks, watch progress and
// consume the body as it arrives. Handles (and their kept-alive connections) are pooled, so one
// client can be shared by every thread that talks to the same peer.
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

#include "util/result.hpp"

namespace velmo::platform::http {

// Response headers as received: names as sent, values without surrounding blanks, in arrival order.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

struct Response {
    long status = 0;
    Headers headers;             // the final response's only (interim 1xx heads are dropped)
    Bytes body;                  // what was kept (see Request::keep_limit and Request::on_body)
    std::uint64_t received = 0;  // body bytes that arrived, kept or not

    // The first value of header `name` (any case), raw.
    std::optional<std::string> header(std::string_view name) const;
};

// A byte range "bytes=first-last"; no last: to the end.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

struct Progress {
    std::uint64_t received = 0;          // body bytes so far
    std::optional<std::uint64_t> total;  // the body's announced length, when there is one
};

struct Request {
    std::string method = "GET";  // GET, HEAD or POST
    Headers headers;             // besides the defaults
    std::string body;            // sent with POST
    std::optional<ByteRange> range;
    std::optional<std::string> if_range;       // a validator sent as If-Range (with `range`)
    std::optional<std::string> if_none_match;  // a validator sent as If-None-Match

    std::chrono::milliseconds timeout{0};          // the whole request; 0: none
    std::chrono::milliseconds chunk_timeout{0};    // longest wait for the next bytes; 0: none
    std::chrono::milliseconds head_timeout{0};     // longest wait for the final response head; 0: none
    std::uint64_t keep_limit = ~std::uint64_t{0};  // body bytes kept at most; the rest is counted only

    // Called once the final response head has arrived; returning false ends the request there as a
    // success (the answer is then the head with an empty body).
    std::function<bool(const Response& head)> on_head;
    // When set, body bytes go here instead of into `body`; returning false fails the request with
    // FailureKind::Stopped.
    std::function<bool(const std::uint8_t* data, std::size_t size)> on_body;
    // Called after each chunk of the body.
    std::function<void(const Progress&)> on_progress;
    // Asked between chunks (and at least every few milliseconds while waiting); true cancels.
    std::function<bool()> cancelled;
};

enum class FailureKind {
    Setup,      // no handle could be made, or the URL or method was refused
    Connect,    // the peer could not be reached (refused, unresolved, connect limit passed)
    TimedOut,   // the whole-request deadline passed
    Stalled,    // no bytes for longer than chunk_timeout
    Cancelled,  // Request::cancelled said so
    Stopped,    // Request::on_body refused a chunk
    Transfer,   // anything else: the connection broke, the answer was malformed, TLS failed
};

struct Failure {
    FailureKind kind = FailureKind::Transfer;
    bool head_received = false;  // the failure came while reading the body
    std::string message;         // the client library's error text, or ours for our own kinds
};

struct ClientOptions {
    std::string bearer_token;  // empty: no Authorization header
    std::chrono::milliseconds connect_timeout{10'000};
};

// Thread-safe; cheap to share.
class Client {
  public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // One request. A status outside 200..299 is an answer, not a failure.
    Result<Response, Failure> send(const std::string& url, const Request& request) const;
    Result<Response, Failure> get(const std::string& url, const Request& request = {}) const {
        return send(url, request);
    }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
using ClientRef = std::shared_ptr<Client>;

// The library's process-wide set-up; done once, by the first call (every Client calls it). Call it
// early, before threads start, where that matters.
void init();

// "404 Not Found": the code, a blank and its standard reason phrase, or "599 <unknown status code>"
// for a code without one.
std::string status_text(long status);
// The same, but the code alone for a code without a standard phrase ("599").
std::string status_text_or_code(long status);
// The standard reason phrase, when the code has one.
std::optional<std::string_view> reason_phrase(long status);

// An absolute URL with a scheme and a host, as the client's URL parser reads it; the parser's
// description of the fault otherwise.
Status parse_absolute_url(const std::string& url);

// Every byte a tab or 0x20..0x7E.
bool is_readable_header_value(std::string_view value);
// The first header named `name` (any case) when its value is readable.
std::optional<std::string> readable_header(const Headers& headers, std::string_view name);

}  // namespace velmo::platform::http
