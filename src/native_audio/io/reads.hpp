// Reads of a file's audio stream from the search sidecar (GET /file/{id}/stream on its loopback
// port), and the judges of the answers: the header window of a load, the whole body, and the range
// reads of a streamed source with change detection against the version tokens of the header window.
//
// None of the reads retries; callers own retry and back-off. A range read that finds the sidecar now
// serving other bytes fails as SourceChanged (its text begins "source changed: "); every other failure
// is transient. The bearer token travels in the Authorization header and is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "native_audio/core/commands.hpp"
#include "platform/http/http.hpp"
#include "util/result.hpp"

namespace velmo::native_audio {

using Bytes = std::vector<std::uint8_t>;
// Response headers as received: names as sent, in arrival order.
using HttpHeaders = platform::http::Headers;

// Time limits of the reads; the defaults are the production values, tests shorten them.
struct ReadTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds header_window{30'000};
    std::chrono::milliseconds range_read{15'000};
    std::chrono::milliseconds whole_read{300'000};
};

// The sidecar HTTP client of the reads: adds "Authorization: Bearer <token>" to every request, limits
// connecting, and pools connections for every thread that shares it.
using StreamClientRef = platform::http::ClientRef;

StreamClientRef make_stream_client(std::string bearer_token,
                                   std::chrono::milliseconds connect_timeout = ReadTimeouts{}.connect);

// "http://127.0.0.1:{port}/file/{file_id}/stream".
std::string stream_url(std::uint16_t port, std::int64_t file_id);

struct HeaderWindow {
    Bytes body;  // as received; may differ in length from what was asked
    std::uint64_t total = 0;
    std::string etag;  // exactly as received, quotes included
    std::optional<std::string> declared_rate_text;
    std::optional<std::string> last_modified;
    bool layout_refused = false;
};

struct HeaderFallback {
    std::string reason;  // why the file cannot be streamed
};

// The read did not finish within the caller's limit.
struct ReadTimedOut {};

using HeaderOutcome = std::variant<HeaderWindow, NativeLoadError, HeaderFallback, ReadTimedOut>;

struct WholeStream {
    Bytes body;
    std::optional<std::string> declared_rate_text;
    bool layout_refused = false;
};

using WholeOutcome = std::variant<WholeStream, NativeLoadError, ReadTimedOut>;

// The first read of a load: bytes 0 to length - 1 without If-Range, under `limit`.
HeaderOutcome fetch_header_window(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                  std::uint64_t length,
                                  std::chrono::milliseconds limit = ReadTimeouts{}.header_window);

// The whole body in one read, under `limit`.
WholeOutcome fetch_whole_stream(const std::string& url, const StreamClientRef& client, std::int64_t file_id,
                                std::chrono::milliseconds limit = ReadTimeouts{}.whole_read);

// The reader of one streamed source in one worker.
struct RangeFetcher {
    std::string url;
    std::string etag;
    std::optional<std::string> last_modified;
    std::chrono::milliseconds timeout{15'000};
    std::optional<std::chrono::steady_clock::time_point> fault_deadline;
    StreamClientRef client;
    std::uint64_t total = 0;
    std::uint32_t declared_rate = 0;
};

// Immutable and shareable; builds a fresh fetcher for whoever needs to read ranges.
struct RangeFetcherFactory {
    std::string url;
    std::string etag;
    std::optional<std::string> last_modified;
    StreamClientRef client;
    std::uint64_t total = 0;
    std::uint32_t declared_rate = 0;
    std::chrono::milliseconds range_timeout = ReadTimeouts{}.range_read;
};

// Each fetcher opens its own injected-fault window, counted from its creation.
RangeFetcher make_range_fetcher(const RangeFetcherFactory& factory);

// Why a range read failed, and the text the records carry.
struct RangeReadError {
    enum class Kind : std::uint8_t {
        Transient,      // the read itself failed: worth another try
        SourceChanged,  // the sidecar now serves other bytes than the header window proved: stop reading
    };
    Kind kind = Kind::Transient;
    std::string text;
};

// Exactly `length` bytes from `offset`. Blocks the calling thread; never call it from the real-time
// thread or an async worker.
Result<Bytes, RangeReadError> range_fetch(const RangeFetcher& fetcher, std::uint64_t offset,
                                          std::uint64_t length);

// The sidecar's error headers: file_missing or file_unavailable for `command` and `file_id`.
std::optional<NativeLoadError> read_sidecar_error_headers(std::string_view command, std::int64_t file_id,
                                                          const HttpHeaders& headers);
bool layout_refused_header(const HttpHeaders& headers);
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_content_range(
    std::string_view text);
bool is_strong_etag(std::string_view text);
// From VELMO_NATIVE_FILL_FAULT_MS: now plus that many milliseconds, or none.
std::optional<std::chrono::steady_clock::time_point> fill_fault_deadline();

// The source rate of a whole-file load from the declared rate header. A missing, unparseable or zero
// rate fails with load_failed "native_audio_load: source sample rate unavailable (header: ...)":
// nothing can be converted from 0 Hz.
Result<std::uint32_t, NativeLoadError> whole_file_source_rate(
    const std::optional<std::string>& declared_rate_text);

// None, or Some("text") with quotes and backslashes escaped.
std::string optional_text_debug(const std::optional<std::string>& text);

}  // namespace velmo::native_audio
