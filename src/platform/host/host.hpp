// The desktop host: one window (or page) talking to the back end through named commands and events.
//
// Three implementations share this interface:
//   gtk      GTK 3 window "main" with a WebKitGTK webview; assets and commands on a custom URI scheme,
//            events delivered by evaluating `window.__velmoEvent(name, payload)` in the page.
//   browser  the same page served on 127.0.0.1 (`velmo --serve`); commands are POST /ipc/<name>,
//            events one streamed channel (GET /events, text/event-stream).
//   fake     in-process, for tests: call any command, read every emitted event.
//
// Wire conventions shared by the hosts and ui/src/bridge:
//   - a command's arguments are one JSON object; its answer is a JSON value, raw bytes, or a rejection
//     carrying a JSON text or object;
//   - an unknown command is rejected by the host with "command <name> not found";
//   - callback channels: the page passes {"__channel": <id>} as an argument value; the back end sends
//     each message on that channel as the event "__channel:<id>";
//   - files dropped on the window reach the page as the event "window:file-drop"
//     {"type": "drop", "paths": [...], "position": {"x": .., "y": ..}} (physical pixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/event_sink.hpp"
#include "util/result.hpp"

namespace velmo::platform::host {

// Objects keep their keys in insertion order on the wire, so answers whose key order is fixed
// (load results, launch context, start-up faults) reach the page in that order.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct Rejection {
    Json error;  // a JSON string or object
};

using Answer = std::variant<Json, Bytes, Rejection>;

// Carries exactly one answer back to the page. Safe to call from any thread; later calls are ignored.
// A resolver dropped without an answer sends nothing (the page's call stays pending).
class Resolver {
  public:
    explicit Resolver(std::function<void(Answer)> deliver);
    void resolve(Json value);
    void resolve_bytes(Bytes bytes);
    void reject(Json error);
    bool answered() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct Invocation {
    std::string name;
    Json args;  // always an object
    Resolver resolver;
    // The arguments exactly as the page sent them ("{}" when it sent none). A command that must see
    // what parsing loses (a key given twice, a number's written form) reads this.
    std::string raw_args = "{}";
};

// Returns true when the name was handled (answered now or later); false leaves the host to reject
// the call with its not-found error.
using InvokeHandler = std::function<bool(Invocation&)>;

// --- The request path every host shares ------------------------------------------------------------

// A command's answer as a host puts it on its transport.
struct CommandReply {
    int status = 200;  // 200 answer, 400 bad arguments, 404 unknown command, 422 rejection, 500 failure
    std::string content_type;  // "application/json" or "application/octet-stream"
    std::string body;
};

// The largest arguments body a command takes. The largest the page sends is a session snapshot
// (its state as one JSON text, a few MiB for a library of a million files); the page's diagnostic
// batches and everything else are far smaller.
inline constexpr std::size_t kMaxArgsBytes = std::size_t{16} << 20;
// How deep values may nest in the arguments (the object itself is level 1). The page's deepest
// arguments (diagnostic records with their fields) nest a handful of levels.
inline constexpr std::size_t kMaxArgsDepth = 64;

// The arguments of command `name` from a request body: an empty body is {}, anything else must be
// one JSON object of at most kMaxArgsBytes nested at most kMaxArgsDepth deep. Takes time linear in
// the body's length. On failure, the 400 reply to send.
Result<Json, CommandReply> parse_command_args(std::string_view name, std::string_view body);

// The 400 reply for arguments of command `name` larger than kMaxArgsBytes.
CommandReply args_too_large(std::string_view name);

// The reply for an answer: JSON (200), raw bytes (200) or a rejection (422, {"error": ...}).
CommandReply reply_for(const Answer& answer);

// A reply with status `status` and body {"error": error}.
CommandReply error_reply(int status, const Json& error);

// Hands `invocation` to `handler` on the calling thread (the host's main thread). Returns the reply to
// send at once when there is one: 404 for a name the handler does not know (or no handler), 500
// when the handler throws (recorded through the panic hook). Otherwise the answer comes later
// through the invocation's resolver.
std::optional<CommandReply> run_invocation(const InvokeHandler& handler, Invocation& invocation);

// The whole path: parse `body`, build the invocation and run it; `reply` is called exactly once, on
// the calling thread or later from the resolver's thread.
void handle_command(const InvokeHandler& handler, std::string name, std::string body,
                    std::function<void(CommandReply)> reply);

// JSON text of `value`; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string dump_json(const Json& value);

// One embedded front-end file as the host serves it. The bytes live as long as the resolver.
struct Asset {
    std::string mime;         // Content-Type
    std::string_view plain;   // the file's bytes
    std::string_view brotli;  // the same bytes brotli-compressed, as stored; empty when stored plain
    std::string etag;         // a strong validator of the bytes, quotes included; "" for none
};

// Looks up an asset by request path ("/" and "/index.html" name the page); nullopt when absent.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// What a host needs to show the page, taken from the application configuration.
struct HostOptions {
    std::string window_label = "main";
    std::string title;
    int width = 1200, height = 800, min_width = 800, min_height = 600;
    bool resizable = true;
    AssetResolver assets;
    std::string content_security_policy;     // sent with every page asset
    std::filesystem::path website_data_dir;  // persistent local storage (gtk host)
    // The window's icon: icon_width x icon_height pixels of 8-bit RGBA, rows top to bottom; no
    // icon when empty.
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0, icon_height = 0;
};

// A window's inner size (its content, without frame or title bar) in physical pixels, and the
// factor from its logical to its physical pixels.
struct WindowMetrics {
    int width = 0, height = 0;
    double scale_factor = 1.0;
};

// A host's events to the page: emit(event, payload), callable from any thread (util/event_sink.hpp).
using EventEmitter = util::EventSink;

class Host : public EventEmitter {
  public:
    // Set before run(); every command from the page is handed to it on the host's main thread.
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    // Runs the event loop on the calling thread. `on_ready` runs once on that thread when the
    // loop is ready (the window exists). Returns the exit code given to quit().
    virtual int run(std::function<void()> on_ready) = 0;
    // Ends run() with `code`. Callable from any thread.
    virtual void quit(int code) = 0;
    // Runs `task` on the host's main thread, soon. Callable from any thread.
    virtual void post_to_main(std::function<void()> task) = 0;
    // Unminimises, shows and focuses the window "main" (a no-op where there is no window).
    virtual void present_main_window() = 0;
    // The window "main" as it is now; nullopt where there is no window. Main thread only.
    virtual std::optional<WindowMetrics> main_window_metrics() const = 0;
};

}  // namespace velmo::platform::host
