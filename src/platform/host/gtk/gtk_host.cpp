#include "platform/host/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/gtk/internal.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace velmo::platform::host {

namespace internal {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Turns "a%2Fb" into "a/b". A '%' without two hex digits after it refuses the whole text, and '+'
// is kept as it is.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must lie inside the text: "%4" gives 0 + 2 >= 2 and is refused, while "%41"
        // gives 2 >= 3, which is false, and is decoded.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return out;
}

// Splits a URI of our own origin into a path and, below /ipc/, a command name. Returns nullopt for
// another origin. The query and fragment are dropped, and the path itself stays percent-encoded.
std::optional<RequestTarget> parse_request_uri(std::string_view uri, std::string_view scheme,
                                               std::string_view host) {
    // <scheme>://<host>[/path][?query][#fragment]
    std::string prefix = std::string(scheme) + "://" + std::string(host);
    if (uri.size() < prefix.size() || uri.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
    size_t cut = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, cut);
    RequestTarget t;
    t.path = path.empty() ? "/" : std::string(path);
    constexpr std::string_view ipc = "/ipc/";
    // Matched before decoding, so an encoded slash stays part of the command's name.
    if (t.path.size() > ipc.size() && t.path.compare(0, ipc.size(), ipc) == 0) {
        auto name = percent_decode(std::string_view(t.path).substr(ipc.size()));
        t.is_command = true;
        // A name that cannot be decoded leaves `command` empty while is_command stays true, so the
        // request gets a command's 404 and is not looked up as an asset.
        if (name && !name->empty()) t.command = std::move(*name);
    } else if (t.path == "/ipc" || t.path == "/ipc/") {
        t.is_command = true;
    }
    return t;
}

// URIs that do not name a local file are skipped, so the result can be shorter than the input. The
// paths are raw file name bytes and need not be UTF-8.
std::vector<std::string> paths_from_uri_list(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        GError* error = nullptr;
        gchar* file = g_filename_from_uri(uri.c_str(), nullptr, &error);
        if (file) {
            paths.emplace_back(file);
            g_free(file);
        } else if (error) {
            g_error_free(error);
        }
    }
    return paths;
}

// Name and payload are pasted in as they are, so both must already be JSON text: "tick" with its
// quotes and 1 give f("tick",1). Each call has its own try, so an event whose handling throws does
// not stop the ones after it. Without a window.__velmoEvent function the script does nothing and
// the batch is lost.
std::string event_script(const std::vector<std::pair<std::string, std::string>>& events) {
    std::string script;
    script.reserve(64 * events.size());
    script += "(function(){var f=window.__velmoEvent;if(typeof f!=='function')return;";
    for (const auto& [name, payload] : events) {
        script += "try{f(";
        script += name;
        script += ',';
        script += payload;
        script += ")}catch(e){console.error(e)}";
    }
    script += "})()";
    return script;
}

}  // namespace internal

namespace {

// kPageUri must be made of this scheme and host, otherwise on_decide_policy would refuse the
// page's first load.
constexpr const char* kScheme = "velmo";
constexpr const char* kAppHost = "app";
constexpr const char* kPageUri = "velmo://app/index.html";

// Call it only from inside a catch block, where there is a current exception to report.
void report_current_exception() noexcept {
    velmo::util::report_panic(velmo::util::panic_info_from(std::current_exception()));
}

// Runs `task` once on the default main context (the GTK main thread), at default priority.
void post_task(std::function<void()> task) {
    // GLib carries only a raw pointer, so the task moves to the heap. The destroy callback deletes
    // it when the source goes away, whether or not it has run.
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            try {
                (*f)();
            } catch (...) {
                // An exception must not unwind into GLib's C code.
                report_current_exception();
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What finish_request sends. An empty content_type or csp means that the header is left out.
struct Response {
    guint status = 200;
    std::string content_type;
    std::string csp;
    bool no_store = false;
    std::string body;
};

const char* reason_for(guint status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 422:
            return "Unprocessable Entity";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

// Finishes `request` with `response`. Main thread only.
void finish_request(WebKitURISchemeRequest* request, Response response) {
    // The bytes borrow this string instead of copying it. It is deleted by the free function when
    // the last reference to the bytes goes.
    auto* owned = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream keeps its own reference to the bytes, and the response in turn keeps the stream,
    // so the local references can be dropped at once.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(res, response.status, reason_for(response.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!response.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    if (!response.csp.empty())
        soup_message_headers_replace(headers, "Content-Security-Policy", response.csp.c_str());
    if (response.no_store) soup_message_headers_replace(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers.
    webkit_uri_scheme_response_set_http_headers(res, headers);
    webkit_uri_scheme_request_finish_with_response(request, res);
    g_object_unref(res);
}

// Marked no-store, so that a command's answer is never reused from a cache.
Response json_response(guint status, const Json& value) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.no_store = true;
    r.body = dump_json(value);
    return r;
}

// Reads the whole request body. The scheme handler's body is an in-memory stream.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    // The stream comes with a reference owned by the caller, so each way out below has to release
    // it.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    std::string out;
    // No body at all is an empty string, which differs from the nullopt of a failed read.
    if (!body) return out;
    char buffer[64 * 1024];
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, &error);
        if (n < 0) {
            if (error) g_error_free(error);
            g_object_unref(body);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(body);
    return out;
}

// State shared between the host, the GTK callbacks and the posted tasks. GTK objects in here are
// touched only on the main thread.
struct Core {
    HostOptions options;
    InvokeHandler handler;
    // Replaced when run() starts; work is done directly or posted depending on whether the caller
    // is this thread.
    std::thread::id main_thread = std::this_thread::get_id();

    // Created with the host rather than in run(), so quit() has a loop to act on at any time.
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;

    std::atomic<bool> alive{true};  // false once the host is shutting down
    // Whoever sets it first, quit() or the closing window, decides the exit code.
    std::atomic<bool> quit_requested{false};
    std::atomic<int> exit_code{0};

    std::mutex events_mu;
    std::deque<std::pair<std::string, std::string>> events;  // name and payload as JSON text
    bool flush_scheduled = false;                            // under events_mu
    bool page_ready = false;                                 // main thread only

    // Drag and drop bookkeeping, main thread only.
    GdkDragContext* drag_context = nullptr;
    std::vector<std::string> drag_paths;
    // The paths of the current drag have arrived, possibly before the drop.
    bool drag_has_data = false;
    // The drop came before its data, so on_drag_data_received has to emit the event.
    bool drop_waiting = false;
    int drop_x = 0, drop_y = 0;  // physical pixels in the webview
};

using CorePtr = std::shared_ptr<Core>;

// One command request waiting for its answer; finished at most once, on the main thread.
struct PendingRequest {
    CorePtr core;
    WebKitURISchemeRequest* request;
    std::atomic<bool> finished{false};

    PendingRequest(CorePtr c, WebKitURISchemeRequest* r) : core(std::move(c)), request(r) {
        // Keeps the request alive while the handler works; the destructor gives this reference
        // back.
        g_object_ref(request);
    }
    ~PendingRequest() {
        // The last reference can go on any thread; GObject references are released on the main thread.
        WebKitURISchemeRequest* r = request;
        post_task([r] { g_object_unref(r); });
    }

    void finish(Response response) {
        // Only the first caller gets past the exchange, even when two threads answer at once.
        // Later answers are ignored, since a request must not be finished twice.
        bool expected = false;
        if (!finished.compare_exchange_strong(expected, true)) return;
        auto self_request = request;
        // The posted closure needs a reference of its own, because this object may be destroyed as
        // soon as finish() returns. The closure releases it even when the host has closed and no
        // answer is sent.
        g_object_ref(self_request);
        auto c = core;
        auto run = [c, self_request, response = std::move(response)]() mutable {
            if (c->alive.load()) finish_request(self_request, std::move(response));
            g_object_unref(self_request);
        };
        if (std::this_thread::get_id() == core->main_thread) {
            run();
        } else {
            post_task(std::move(run));
        }
    }
};

void schedule_flush(const CorePtr& core);

// Sends everything queued to the page as one script. Runs on the main thread.
void flush_events(const CorePtr& core) {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(core->events_mu);
        // Cleared before the early return below, otherwise no later emit could schedule a flush.
        core->flush_scheduled = false;
        // While the page is loading the events stay queued; on_load_changed schedules another
        // flush when it is done.
        if (!core->alive.load() || !core->page_ready || !core->view) return;
        // The batch is taken out under the lock and the script runs after it is released, so
        // threads that emit do not wait for the webview.
        batch.assign(std::make_move_iterator(core->events.begin()),
                     std::make_move_iterator(core->events.end()));
        core->events.clear();
    }
    if (batch.empty()) return;
    std::string script = internal::event_script(batch);
    webkit_web_view_evaluate_javascript(core->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Keeps at most one flush waiting: ten events emitted before the main loop gets to it share one
// task and one script.
void schedule_flush(const CorePtr& core) {
    {
        std::lock_guard lock(core->events_mu);
        if (core->flush_scheduled) return;
        core->flush_scheduled = true;
    }
    post_task([core] { flush_events(core); });
}

// Answers a POST to /ipc/<name>. Refusals made here and replies from the handler all go through
// one PendingRequest.
void handle_command(const CorePtr& core, WebKitURISchemeRequest* request,
                    const internal::RequestTarget& target) {
    auto pending = std::make_shared<PendingRequest>(core, request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
        pending->finish(json_response(405, Json{{"error", "commands are sent with POST"}}));
        return;
    }
    // Covers /ipc and /ipc/ without a name as well as names that could not be decoded.
    if (target.command.empty()) {
        pending->finish(json_response(404, Json{{"error", "command not found"}}));
        return;
    }
    auto body = read_body(request);
    if (!body) {
        pending->finish(json_response(400, Json{{"error", "the request body could not be read"}}));
        return;
    }
    // The qualified name selects the hosts' common function, not this one. The reply callback
    // holds `pending`, so the request stays valid however late, and on whichever thread, the reply
    // comes.
    platform::host::handle_command(core->handler, target.command, std::move(*body),
                                   [pending](CommandReply reply) {
                                       Response r;
                                       r.status = static_cast<guint>(reply.status);
                                       r.content_type = std::move(reply.content_type);
                                       r.no_store = true;
                                       r.body = std::move(reply.body);
                                       pending->finish(std::move(r));
                                   });
}

// Serves an embedded file. A missing provider, a provider that throws and an unknown path all end
// in the same 404.
void handle_asset(const CorePtr& core, WebKitURISchemeRequest* request, const std::string& path) {
    std::optional<Asset> asset;
    if (core->options.assets) {
        try {
            asset = core->options.assets(path);
        } catch (...) {
            report_current_exception();
        }
    }
    if (!asset) {
        Response r;
        r.status = 404;
        r.content_type = "text/plain";
        r.body = "not found";
        finish_request(request, std::move(r));
        return;
    }
    // The webview does not decode bodies on our own scheme: the plain bytes go out.
    Response r;
    r.content_type = asset->mime;
    // Only assets carry the policy; command replies go out without it.
    r.csp = core->options.content_security_policy;
    r.body = std::string(asset->plain);
    finish_request(request, std::move(r));
}

// The scheme handler is registered with a heap copy of the shared state; it lives as long as the
// web context.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const CorePtr& core = *static_cast<CorePtr*>(data);
    try {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // A missing URI is parsed as "", which fails the prefix check and gets the 404 below.
        auto target = internal::parse_request_uri(uri ? uri : "", kScheme, kAppHost);
        if (!target) {
            Response r;
            r.status = 404;
            r.content_type = "text/plain";
            r.body = "not found";
            finish_request(request, std::move(r));
            return;
        }
        if (target->is_command) {
            handle_command(core, request, *target);
        } else {
            handle_asset(core, request, target->path);
        }
    } catch (...) {
        // The caller is WebKit's C code, which an exception must not cross.
        report_current_exception();
    }
}

// Keeps the webview on our own origin. Anything else (a dropped file the page did not take, a
// stray link) would replace the page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Requests for a new window are refused wherever they lead. TRUE tells WebKit that the
    // decision was made here, FALSE leaves it to the default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri && internal::parse_request_uri(uri, kScheme, kAppHost)) return FALSE;  // default: use
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const CorePtr& core = *static_cast<CorePtr*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        // Events emitted during a reload wait for the new page instead of going to the one being
        // replaced.
        core->page_ready = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        core->page_ready = true;
        schedule_flush(core);
    }
}

// Tells whether the drag can deliver files. Atoms are interned, so comparing them as pointers is
// enough, and the target list belongs to the context and is not freed here.
bool offers_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// Queues one window:file-drop event for the finished drop. Called from whichever comes second, the
// drop or its data.
void emit_drop(const CorePtr& core) {
    // A drop whose URIs gave no local path, such as a dragged web link, produces no event.
    if (core->drag_paths.empty() || !core->alive.load()) return;
    Json paths = Json::array();
    // File names can hold any bytes, while the JSON text needs valid UTF-8.
    for (const auto& p : core->drag_paths) paths.push_back(velmo::util::to_utf8_lossy(p));
    Json payload{
        {"type", "drop"}, {"paths", paths}, {"position", {{"x", core->drop_x}, {"y", core->drop_y}}}};
    {
        std::lock_guard lock(core->events_mu);
        // The name is dumped as JSON too, because event_script pastes it into the script and needs
        // its quotes.
        core->events.emplace_back(dump_json(Json("window:file-drop")), dump_json(payload));
    }
    // One drop, one event: later data for the same drag starts afresh.
    core->drag_context = nullptr;
    core->drag_has_data = false;
    core->drag_paths.clear();
    schedule_flush(core);
}

// Each drag callback comes through here or leads to it, so whichever runs first for a new context
// clears what the previous drag left. The same context keeps its collected paths.
void start_drag(const CorePtr& core, GdkDragContext* context) {
    if (core->drag_context == context) return;
    core->drag_context = context;
    core->drag_paths.clear();
    core->drag_has_data = false;
    core->drop_waiting = false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    start_drag(*static_cast<CorePtr*>(data), context);
    return FALSE;  // the webview handles the motion itself
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
    const CorePtr& core = *static_cast<CorePtr*>(data);
    // A drag can deliver its data in several formats; only the URI list is of use here.
    if (!selection ||
        gtk_selection_data_get_data_type(selection) != gdk_atom_intern_static_string("text/uri-list"))
        return;
    start_drag(core, context);
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    // Replaces the earlier list, so data delivered twice for one drag does not double the paths.
    core->drag_paths = internal::paths_from_uri_list(uris);
    core->drag_has_data = true;
    // The drop has already happened and its position is stored, so the event can go out now.
    if (core->drop_waiting) {
        core->drop_waiting = false;
        emit_drop(core);
    }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    const CorePtr& core = *static_cast<CorePtr*>(data);
    start_drag(core, context);
    // GTK reports logical pixels and the event carries physical ones: x = 100 at scale 2 becomes
    // 200.
    int scale = gtk_widget_get_scale_factor(widget);
    core->drop_x = x * scale;
    core->drop_y = y * scale;
    // If the data is here already, the event goes out at once. Otherwise it is requested, and
    // on_drag_data_received finishes the job; drop_waiting is set before the request so that the
    // reply finds it.
    if (core->drag_has_data) {
        emit_drop(core);
    } else if (offers_uri_list(context)) {
        core->drop_waiting = true;
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
    return FALSE;  // the webview completes the drop for the page
}

// Runs when the user closes the window and also when destroy_window() does it. Clearing the
// pointers makes later tasks see that there is no window.
void on_window_destroy(GtkWidget*, gpointer data) {
    const CorePtr& core = *static_cast<CorePtr*>(data);
    core->window = nullptr;
    core->view = nullptr;
    // Closing the window ends with code 0, but after quit(3) the 3 is kept.
    if (!core->quit_requested.exchange(true)) core->exit_code = 0;
    g_main_loop_quit(core->loop);
}

class GtkHost final : public Host {
  public:
    explicit GtkHost(const HostOptions& options) : core_(std::make_shared<Core>()) {
        core_->options = options;
        core_->loop = g_main_loop_new(nullptr, FALSE);
    }

    ~GtkHost() override {
        // Set first, so that tasks still queued do nothing to the objects released below.
        core_->alive = false;
        // on_window_destroy quits the loop, so the window has to go before the loop's reference is
        // released.
        destroy_window();
        if (core_->context) {
            g_object_unref(core_->context);
            core_->context = nullptr;
        }
        g_main_loop_unref(core_->loop);
    }

    void set_invoke_handler(InvokeHandler handler) override { core_->handler = std::move(handler); }

    // Must be called on the thread that is to own GTK. Creates the window, runs the loop until
    // quit() or the window's closing, then tears the window down and returns the exit code.
    int run(std::function<void()> on_ready) override {
        core_->main_thread = std::this_thread::get_id();
        create_window();
        // Posted rather than called, so on_ready runs from the main loop, when the window already
        // exists.
        post_task([core = core_, on_ready = std::move(on_ready)] {
            if (!core->alive.load() || !on_ready) return;
            on_ready();
        });
        // After a quit() made before this point the loop is not entered at all.
        if (!core_->quit_requested.load()) g_main_loop_run(core_->loop);
        core_->alive = false;
        destroy_window();
        // Let the tasks and callbacks already queued see the host closed.
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        return core_->exit_code.load();
    }

    void quit(int code) override {
        // Only the first call counts; later ones leave its exit code in place.
        if (core_->quit_requested.exchange(true)) return;
        core_->exit_code = code;
        // The posted task may run after the host has released its own reference, so it carries
        // one.
        GMainLoop* loop = g_main_loop_ref(core_->loop);
        g_main_loop_quit(loop);
        // A loop that has not started yet would miss the first quit; the posted one reaches it.
        post_task([loop] {
            g_main_loop_quit(loop);
            g_main_loop_unref(loop);
        });
    }

    void post_to_main(std::function<void()> task) override { post_task(std::move(task)); }

    std::optional<WindowMetrics> main_window_metrics() const override {
        if (!core_->alive.load() || !core_->window) return std::nullopt;
        // GTK sizes windows in logical pixels; the scale factor turns them into device pixels.
        int width = 0, height = 0;
        // A window of 800 by 600 at scale 2 is reported as 1600 by 1200 with scale 2.0.
        gtk_window_get_size(GTK_WINDOW(core_->window), &width, &height);
        const int scale = std::max(1, gtk_widget_get_scale_factor(core_->window));
        return WindowMetrics{width * scale, height * scale, static_cast<double>(scale)};
    }

    void present_main_window() override {
        // The task captures the shared state and not `this`, since it may run after the host is
        // gone.
        auto core = core_;
        auto present = [core] {
            if (!core->alive.load() || !core->window) return;
            GtkWindow* w = GTK_WINDOW(core->window);
            gtk_window_deiconify(w);
            gtk_widget_show(core->window);
            gtk_window_present(w);
        };
        if (std::this_thread::get_id() == core_->main_thread) {
            present();
        } else {
            post_task(std::move(present));
        }
    }

    // May be called from any thread. True means queued, not received by the page; false means that
    // the host is closing. The payload is turned into text here, so the caller's value is not
    // needed afterwards.
    bool emit(std::string_view event, const Json& payload) override {
        if (!core_->alive.load()) return false;
        {
            std::lock_guard lock(core_->events_mu);
            core_->events.emplace_back(dump_json(Json(std::string(event))), dump_json(payload));
        }
        schedule_flush(core_);
        return true;
    }

  private:
    static void free_core_copy(gpointer data) { delete static_cast<CorePtr*>(data); }

    // Builds the web context, then the view, then the window, and loads the page last.
    void create_window() {
        const HostOptions& o = core_->options;
        WebKitWebsiteDataManager* data_manager = nullptr;
        // Without a directory the session is ephemeral and the page's storage is not written to
        // disk.
        if (!o.website_data_dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(o.website_data_dir, ec);
            std::string data_dir = o.website_data_dir.string();
            std::string cache_dir = (o.website_data_dir / "cache").string();
            data_manager = webkit_website_data_manager_new(
                "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        } else {
            data_manager = webkit_website_data_manager_new_ephemeral();
        }
        core_->context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        webkit_web_context_set_cache_model(core_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(core_->context);
        // Lets WebKit treat pages of our scheme as a secure origin, as it does https.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        // The context owns this heap copy of the pointer and frees it through free_core_copy.
        webkit_web_context_register_uri_scheme(core_->context, kScheme, on_scheme_request, new CorePtr(core_),
                                               free_core_copy);

        // The web context can only be given while the view is constructed, so it is passed as a
        // property here.
        GtkWidget* view =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->context, nullptr));
        core_->view = WEBKIT_WEB_VIEW(view);
        // Gives each connection its own heap CorePtr, deleted along with the closure. The
        // callbacks cast their data back to CorePtr*, so handlers for these signals have to be
        // connected this way.
        auto connect = [this](gpointer instance, const char* signal, GCallback cb) {
            g_signal_connect_data(
                instance, signal, cb, new CorePtr(core_),
                [](gpointer d, GClosure*) { delete static_cast<CorePtr*>(d); }, GConnectFlags(0));
        };
        connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
        connect(view, "load-changed", G_CALLBACK(on_load_changed));
        connect(view, "drag-motion", G_CALLBACK(on_drag_motion));
        connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received));
        connect(view, "drag-drop", G_CALLBACK(on_drag_drop));

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        core_->window = window;
        GtkWindow* w = GTK_WINDOW(window);
        gtk_widget_set_name(window, o.window_label.c_str());
        gtk_window_set_role(w, o.window_label.c_str());
        gtk_window_set_title(w, o.title.c_str());
        gtk_window_set_default_size(w, o.width, o.height);
        gtk_window_set_resizable(w, o.resizable ? TRUE : FALSE);
        GdkGeometry hints{};
        hints.min_width = o.min_width;
        hints.min_height = o.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
        set_icon(w, o);
        gtk_container_add(GTK_CONTAINER(window), view);
        connect(window, "destroy", G_CALLBACK(on_window_destroy));
        gtk_widget_show_all(window);
        // Comes after the scheme and the signals are set up: the load needs the scheme handler,
        // and on_load_changed has to see it finish for events to flow.
        webkit_web_view_load_uri(core_->view, kPageUri);
    }

    // The window's icon from the RGBA pixels in the options; a size that does not match the bytes
    // leaves the window without one.
    static void set_icon(GtkWindow* window, const HostOptions& o) {
        // Four bytes per pixel: a 16 by 16 icon needs exactly 1024. The factors are widened to
        // size_t first, so the product is not computed in int.
        if (o.icon_width <= 0 || o.icon_height <= 0 ||
            o.icon_rgba.size() != static_cast<size_t>(o.icon_width) * static_cast<size_t>(o.icon_height) * 4)
            return;
        // Copies the pixels, so the icon does not depend on the options staying alive.
        GBytes* bytes = g_bytes_new(o.icon_rgba.data(), o.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, o.icon_width,
                                                    o.icon_height, o.icon_width * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }

    // Called at the end of run() and again by the destructor; the cleared pointer makes the second
    // call do nothing. The pointers are cleared before the destroy signal fires.
    void destroy_window() {
        if (core_->window) {
            GtkWidget* w = core_->window;
            core_->window = nullptr;
            core_->view = nullptr;
            gtk_widget_destroy(w);
        }
    }

    CorePtr core_;
};

}  // namespace

// Returns null when there is no display to open, so the caller must check the result.
std::unique_ptr<Host> make_gtk_host(const HostOptions& options) {
    if (!gtk_display_available()) return nullptr;
    return std::make_unique<GtkHost>(options);
}

// Initialises GTK on the first call and remembers the outcome, so a failure is not tried again
// later in the process.
bool gtk_display_available() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr) == TRUE; });
    return ok;
}

// Blocks until the user closes the dialog. Needs no host; without a display it returns silently.
void show_gtk_error_dialog(std::string_view title, std::string_view message) {
    if (!gtk_display_available()) return;
    // GTK needs null-terminated text, which a string_view does not promise.
    std::string t(title), m(message);
    // The message goes in through "%s", so a '%' in it is shown and not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", m.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), t.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // No main loop need be running here, so the pending events are handled afterwards to let the
    // dialog leave the screen.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace velmo::platform::host
