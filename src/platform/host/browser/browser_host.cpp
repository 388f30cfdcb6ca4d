/*
 * Serves the application's page to a browser over HTTP on 127.0.0.1. make_browser_host binds the
 * port and starts the accept thread. Each routed request first passes the Host, Origin and token
 * checks, then reaches the command, event, download or asset handler. Commands are queued for the
 * thread inside run() while the HTTP thread waits for the reply; emit goes the other way, into the
 * queue of each open event stream. main_mutex_ guards the tasks and quit state, subs_mutex_ the
 * streams and the events held back while there are none.
 */
#include "platform/host/browser/browser_host.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace velmo::platform::host {

namespace {

// Each comma-separated element of a header value, without the white space around it.
template <class F>
void for_each_element(std::string_view value, F&& f) {
    // Empty elements are passed on too: "a,,b" makes three calls, and an empty value makes one.
    while (true) {
        const auto comma = value.find(',');
        f(util::trim_unicode_space(value.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

// Whether an Accept-Encoding value takes "br" (named, and not with q=0).
bool accepts_brotli(std::string_view accept) {
    // If "br" is named more than once, the last mention decides. A "*" element does not count as
    // naming it.
    bool yes = false;
    for_each_element(accept, [&](std::string_view item) {
        const auto semi = item.find(';');
        if (!util::iequals_ascii(util::trim_unicode_space(item.substr(0, semi)), "br")) return;
        bool zero = false;
        if (semi != std::string_view::npos) {
            std::string params;
            for (char c : item.substr(semi + 1))
                if (c != ' ' && c != '\t') params.push_back(c == 'Q' ? 'q' : c);
            // "br; Q=0.00" is reduced to "q=0.00", which has nothing but zeros and dots after "q="
            // and so refuses brotli. "q=0.5" also starts with "q=0", but its 5 makes it an
            // acceptance.
            zero = params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string::npos;
        }
        yes = !zero;
    });
    return yes;
}

// Whether an If-None-Match value names `etag` (or is "*"); weak forms compare by their tag.
bool matches_etag(std::string_view if_none_match, std::string_view etag) {
    bool hit = false;
    for_each_element(if_none_match, [&](std::string_view tag) {
        // W/"abc" is compared as "abc"; the quotes stay part of the tag on both sides.
        if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
        if (tag == "*" || tag == etag) hit = true;
    });
    return hit;
}

// One connected /events stream.
struct Subscriber {
    // Guards the queue and the closed flag. Where both locks are held, subs_mutex_ is taken first;
    // the reverse order could deadlock with emit.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;
    // Set when the server stops; the stream then ends without writing what is still queued.
    bool closed = false;
};

class BrowserHostImpl final : public BrowserHost {
  public:
    // Each host draws its own token, so a page opened from an earlier host is refused by this one.
    BrowserHostImpl(HostOptions options, BrowserHostConfig config)
        : options_(std::move(options)),
          config_(config),
          token_(new_bearer_token()),
          server_(server_limits(config)) {}

    // The server thread uses the members, so it has to be joined before they are destroyed. After
    // a finished run() this finds nothing left to stop.
    ~BrowserHostImpl() override { stop_server(); }

    Status bind() {
        // A larger body is refused (and skipped) before it is read into memory; the error handler
        // below answers it as the request path answers any arguments it refuses.
        server_.set_payload_max_length(kMaxArgsBytes);
        const auto read_ms = config_.read_timeout.count();
        // The library takes seconds and microseconds: 1500 ms becomes 1 and 500000.
        server_.set_read_timeout(read_ms / 1000, (read_ms % 1000) * 1000);
        server_.set_keep_alive_max_count(1000);
        server_.set_keep_alive_timeout(1);
        server_.set_tcp_nodelay(true);
        install_routes();
        if (config_.port == 0) {
            int p = server_.bind_to_any_port("127.0.0.1");
            if (p <= 0) return err(std::string("cannot listen on 127.0.0.1: no free port"));
            port_ = p;
        } else {
            if (!server_.bind_to_port("127.0.0.1", config_.port))
                return err("cannot listen on 127.0.0.1:" + std::to_string(config_.port) +
                           " (the port is in use or not allowed)");
            port_ = config_.port;
        }
        // These need the final port, and the request checks read them without a lock, so they are
        // set before the server thread starts.
        host_value_ = "127.0.0.1:" + std::to_string(port_);
        origin_value_ = "http://" + host_value_;
        auto t = util::spawn_thread("velmo-http", [this] { server_.listen_after_bind(); });
        if (!t) return err("cannot start the HTTP server thread: " + t.error());
        server_thread_ = std::move(*t);
        // stop() only reaches a server that runs: wait until the accept loop has started.
        for (int i = 0; i < 5000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }

    // --- BrowserHost
    int port() const override { return port_; }
    // The token sits in the fragment, which browsers do not send to the server; the page has to
    // read it there and send it back in the Authorization header.
    std::string page_url() const override { return origin_value_ + "/#token=" + token_; }
    const std::string& token() const override { return token_; }

    // --- Host
    void set_invoke_handler(InvokeHandler handler) override { handler_ = std::move(handler); }

    int run(std::function<void()> on_ready) override {
        if (on_ready) on_ready();
        std::unique_lock<std::mutex> lock(main_mutex_);
        for (;;) {
            // Waiting tasks come before quitting: everything queued by the time of quit(), and
            // whatever those tasks post in turn, still runs before the loop ends.
            main_cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
            if (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                // The task runs unlocked because it may itself call post_to_main or quit, which
                // take this mutex.
                lock.unlock();
                try {
                    task();
                } catch (...) {
                    // A task that throws is reported and the loop goes on with the next one.
                    util::report_panic(util::panic_info_from(std::current_exception()));
                }
                lock.lock();
                continue;
            }
            if (quit_) break;
        }
        int code = quit_code_;
        lock.unlock();
        // Must come after the unlock, since HTTP threads may still be posting commands. Tasks
        // posted from here on are not run, and the requests waiting for them are answered by the
        // shutdown check in handle_ipc.
        stop_server();
        return code;
    }

    void quit(int code) override {
        std::lock_guard<std::mutex> lock(main_mutex_);
        // The first call decides the exit code: quit(1) followed by quit(0) makes run() return 1.
        if (!quit_) quit_code_ = code;
        quit_ = true;
        main_cv_.notify_all();
    }

    // May be called from any thread; tasks run in the order they were posted, on the thread inside
    // run().
    void post_to_main(std::function<void()> task) override {
        std::lock_guard<std::mutex> lock(main_mutex_);
        tasks_.push_back(std::move(task));
        main_cv_.notify_all();
    }

    void present_main_window() override {}

    // The page is in a browser's tab: no window of ours to measure.
    std::optional<WindowMetrics> main_window_metrics() const override { return std::nullopt; }

    bool emit(std::string_view event, const Json& payload) override {
        if (stopping_.load()) return false;
        Json message = Json::object();
        message["event"] = std::string(event);
        message["payload"] = payload;
        // The blank line at the end is what completes one server-sent event for the browser.
        std::string frame = "data: " + dump_json(message) + "\n\n";
        std::lock_guard<std::mutex> lock(subs_mutex_);
        // With no stream open, events are held for the next one, and the oldest goes first when
        // the limit is reached: with a limit of 3, a fourth event pushes out the first.
        if (subscribers_.empty()) {
            if (pending_.size() >= config_.pending_event_limit) pending_.pop_front();
            pending_.push_back(std::move(frame));
            return true;
        }
        for (auto& s : subscribers_) {
            std::lock_guard<std::mutex> l(s->m);
            // Only queues the frame; each stream's own HTTP thread writes it, so a slow browser
            // does not hold up the caller.
            s->queue.push_back(frame);
            s->cv.notify_all();
        }
        return true;
    }

  private:
    // Host and Origin name this server and nothing else (a page of another site, or a rebound
    // DNS name, is refused before anything runs).
    static platform::http::ServerLimits server_limits(const BrowserHostConfig& config) {
        platform::http::ServerLimits limits;
        limits.pool = {4, config.max_connections, std::chrono::seconds(10)};
        limits.head_timeout = config.head_timeout;
        limits.max_heads = config.max_heads;
        return limits;
    }

    bool origin_ok(const httplib::Request& req) const {
        // The comparison is exact, so even "localhost" with the right port is refused. Origin is
        // checked only when present, because browsers leave it out of plain page loads.
        if (req.get_header_value("Host") != host_value_) return false;
        if (req.has_header("Origin") && req.get_header_value("Origin") != origin_value_) return false;
        return true;
    }

    bool token_ok(const httplib::Request& req) const {
        const std::string auth = req.get_header_value("Authorization");
        constexpr std::string_view prefix = "Bearer ";
        // The comparison below reads token_.size() bytes from both sides, so the length has to
        // match first: 7 for the prefix and 64 for the token, 71 in all.
        if (auth.size() != prefix.size() + token_.size() || auth.compare(0, prefix.size(), prefix) != 0)
            return false;
        // Takes the same time wherever the first difference is, so the answer's delay does not
        // tell how much of a guess was right.
        return sodium_memcmp(auth.data() + prefix.size(), token_.data(), token_.size()) == 0;
    }

    static void json_error(httplib::Response& res, int status, const Json& error) {
        res.status = status;
        res.set_content(dump_json(Json{{"error", error}}), "application/json");
    }

    void install_routes() {
        // Runs before any route is tried, and returning Handled sends the response as it stands,
        // so no handler below sees a refused request.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!origin_ok(req)) {
                json_error(res, 403, "forbidden");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Assets need no token: the page has to load before its script can read the token from
            // the address.
            bool guarded = req.path == "/events" || req.path.rfind("/ipc/", 0) == 0 || req.path == "/ipc" ||
                           req.path.rfind("/download/", 0) == 0;
            if (guarded && !token_ok(req)) {
                res.set_header("WWW-Authenticate", "Bearer");
                json_error(res, 401, "unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_error_handler(
            httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
                // 413 is also the library's answer to a form-encoded body over 8 KiB: only a body
                // over the arguments' limit is answered as one.
                const bool sized = req.has_header("Content-Length");
                // Unhandled leaves the library's own answer in place. A body sent without
                // Content-Length has no size to compare, so its 413 is taken as the arguments'
                // limit.
                if (res.status != 413 || req.path.rfind("/ipc/", 0) != 0 ||
                    (sized && std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) <=
                                  kMaxArgsBytes))
                    return httplib::Server::HandlerResponse::Unhandled;
                // Skips the 5 characters of "/ipc/", so "/ipc/open" is reported as the command
                // "open".
                const CommandReply reply = args_too_large(req.path.substr(5));
                res.status = reply.status;
                res.set_content(reply.body, reply.content_type);
                return httplib::Server::HandlerResponse::Handled;
            }));
        server_.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            handle_ipc(req.matches[1].str(), req, res);
        });
        server_.Get("/events",
                    [this](const httplib::Request&, httplib::Response& res) { handle_events(res); });
        server_.Get(R"(/download/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            handle_download(req.matches[1].str(), res);
        });
        // Matches every GET path, so it has to be registered last: the library takes the first
        // route that fits.
        server_.Get(R"(/.*)",
                    [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
    }

    void handle_ipc(const std::string& name, const httplib::Request& req, httplib::Response& res) {
        struct Wait {
            std::mutex m;
            std::condition_variable cv;
            std::optional<CommandReply> reply;
        };
        // Shared with the callback because this thread may give up at shutdown while the command
        // is still running; a late reply then lands in memory that still exists.
        auto wait = std::make_shared<Wait>();
        // The body is copied because the task can outlive the request.
        post_to_main([this, wait, name, body = req.body]() mutable {
            handle_command(handler_, std::move(name), std::move(body), [wait](CommandReply r) {
                std::lock_guard<std::mutex> lock(wait->m);
                wait->reply = std::move(r);
                wait->cv.notify_all();
            });
        });
        std::unique_lock<std::mutex> lock(wait->m);
        // Setting stopping_ does not notify this condition variable, so the wait wakes every 200
        // ms to look at the flag. A reply that is already there wins over the shutdown.
        while (!wait->reply) {
            if (stopping_.load()) {
                json_error(res, 503, name + ": the application is shutting down");
                return;
            }
            wait->cv.wait_for(lock, std::chrono::milliseconds(200));
        }
        res.status = wait->reply->status;
        res.set_content(std::move(wait->reply->body), wait->reply->content_type);
    }

    void handle_events(httplib::Response& res) {
        auto sub = std::make_shared<Subscriber>();
        {
            std::lock_guard<std::mutex> lock(subs_mutex_);
            // The limit is checked and the stream added under one lock, so two simultaneous
            // requests cannot both take the last place.
            if (subscribers_.size() >= config_.max_event_streams) {
                json_error(
                    res, 503,
                    "too many event streams (at most " + std::to_string(config_.max_event_streams) + ")");
                return;
            }
            // Held-back events go to this stream before it is listed. As emit needs the same lock,
            // no newer event can get ahead of them, and the stream's own mutex is not needed while
            // nobody else can see it.
            for (auto& f : pending_) sub->queue.push_back(std::move(f));
            pending_.clear();
            subscribers_.push_back(sub);
        }
        res.set_header("Cache-Control", "no-store");
        // Asks a proxy that honours this header to pass events on at once instead of collecting
        // them.
        res.set_header("X-Accel-Buffering", "no");
        auto heartbeat = config_.heartbeat;
        // The library calls the provider again and again until it returns false; each call waits
        // for events and writes one batch, or one ping.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sub, heartbeat, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    // A line that starts with a colon is a comment in an event stream: the browser
                    // ignores it, but the response begins at once instead of with the first event.
                    const std::string hello = ": connected\n\n";
                    if (!sink.write(hello.data(), hello.size())) return false;
                }
                std::deque<std::string> batch;
                {
                    std::unique_lock<std::mutex> lock(sub->m);
                    // Wakes for an event, for shutdown, or after the heartbeat interval with
                    // nothing to send.
                    sub->cv.wait_for(lock, heartbeat, [&] { return sub->closed || !sub->queue.empty(); });
                    if (sub->closed) return false;
                    // Takes the whole queue so that the writes happen unlocked and emit never
                    // waits for the network.
                    batch.swap(sub->queue);
                }
                if (batch.empty()) {
                    // Keeps an idle connection from looking dead, and a failed write is how a
                    // browser that has left is noticed.
                    const std::string ping = ": ping\n\n";
                    return sink.write(ping.data(), ping.size());
                }
                for (auto& f : batch)
                    if (!sink.write(f.data(), f.size())) return false;
                return true;
            },
            [this, sub](bool) { drop_subscriber(sub); });
    }

    // Called when the response is over, however it ended. Once the last stream is gone, emit goes
    // back to holding events for the next one.
    void drop_subscriber(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard<std::mutex> lock(subs_mutex_);
        subscribers_.remove(sub);
    }

    void handle_download(const std::string& name, httplib::Response& res) {
        auto not_found = [&] { json_error(res, 404, "no such file to download"); };
        // The length of 3 is given so that the set includes the zero byte, which would otherwise
        // cut the path short when it is passed to open.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
            return not_found();
        // A folder's own entry, never what a link points to.
        int fd = -1;
        struct stat st {};
        for (const auto& folder : config_.download_folders) {
            // Folders are tried in their configured order and the first regular file of that name
            // wins. O_NOFOLLOW makes open fail when the entry itself is a symbolic link.
            fd = ::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) continue;
            // Checks the opened descriptor, not the path, so type and size belong to the very file
            // that is sent.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) break;
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) return not_found();
        // The content provider runs after this function has returned and may be copied, so the
        // last copy to go closes the descriptor.
        auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        std::string quoted;
        // Quotes, backslashes and control characters would break the quoted header value: a"b.wav
        // is offered as a_b.wav.
        for (char c : name)
            quoted += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
        res.set_header("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content_provider(static_cast<std::size_t>(st.st_size), "application/octet-stream",
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Sends at most 65536 bytes per call; the library calls again
                                     // with the next offset until the announced size has been
                                     // sent.
                                     std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                                     const ssize_t n =
                                         ::pread(*file, buf.data(), buf.size(), static_cast<off_t>(offset));
                                     // If the file has shrunk since it was opened, the read
                                     // returns 0 and the transfer is aborted, as the promised
                                     // length can no longer be met.
                                     return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
                                 });
    }

    void handle_asset(const httplib::Request& req, httplib::Response& res) {
        std::optional<Asset> asset;
        if (options_.assets) asset = options_.assets(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        if (!options_.content_security_policy.empty())
            res.set_header("Content-Security-Policy", options_.content_security_policy);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-cache");
        // Set for the plain answer too, so that a cache does not give one client's encoding to
        // another.
        if (!asset->brotli.empty()) res.set_header("Vary", "Accept-Encoding");
        // The stored brotli bytes go out as they are to a client that takes them, the plain bytes
        // (decoded once, at start) to the others. A content provider keeps the HTTP library from
        // compressing them again. Each representation has its own strong validator.
        const bool brotli = !asset->brotli.empty() && accepts_brotli(req.get_header_value("Accept-Encoding"));
        std::string etag = asset->etag;
        // Puts the suffix inside the closing quote: "abc" becomes "abc-br".
        if (brotli && etag.size() >= 2 && etag.back() == '"') etag.insert(etag.size() - 1, "-br");
        if (!etag.empty()) {
            res.set_header("ETag", etag);
            if (req.has_header("If-None-Match") &&
                matches_etag(req.get_header_value("If-None-Match"), etag)) {
                // The browser's copy is current, so only the headers go out.
                res.status = 304;
                return;
            }
        }
        const std::string_view body = brotli ? asset->brotli : asset->plain;
        if (brotli) res.set_header("Content-Encoding", "br");
        // The provider runs after this function has returned and holds only a view, so the asset's
        // bytes must stay in memory elsewhere until they are sent.
        res.set_content_provider(body.size(), asset->mime,
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(body.data() + offset, length);
                                 });
    }

    void stop_server() {
        // Only the first caller does the stopping; a later one just makes sure the thread has been
        // joined.
        if (stopping_.exchange(true)) {
            if (server_thread_.joinable()) server_thread_.join();
            return;
        }
        {
            // The streams are closed before the server stops, because their HTTP threads would
            // otherwise sleep until the next heartbeat.
            std::lock_guard<std::mutex> lock(subs_mutex_);
            for (auto& s : subscribers_) {
                std::lock_guard<std::mutex> l(s->m);
                s->closed = true;
                s->cv.notify_all();
            }
        }
        // Makes listen_after_bind return, without which the join would not end.
        server_.stop();
        if (server_thread_.joinable()) server_thread_.join();
    }

    HostOptions options_;
    BrowserHostConfig config_;
    const std::string token_;
    platform::http::Server server_;
    util::Thread server_thread_;
    int port_ = 0;
    std::string host_value_, origin_value_;
    // Read without a lock by the tasks that run() executes, so it has to be set before run()
    // starts.
    InvokeHandler handler_;

    std::mutex main_mutex_;
    std::condition_variable main_cv_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    int quit_code_ = 0;
    // Atomic because HTTP threads and emit read it without holding main_mutex_.
    std::atomic<bool> stopping_{false};

    std::mutex subs_mutex_;
    std::list<std::shared_ptr<Subscriber>> subscribers_;
    // Finished frames, filled only while no stream is open and guarded by subs_mutex_.
    std::deque<std::string> pending_;
};

}  // namespace

std::string new_bearer_token() {
    // A positive result means that the library was initialised before, so only a negative one is a
    // failure.
    if (sodium_init() < 0) util::panic("libsodium could not be initialised");
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // 32 bytes give 64 hexadecimal digits, plus one place for the terminating zero that
    // sodium_bin2hex writes.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return std::string(hex, 64);
}

Result<std::unique_ptr<BrowserHost>> make_browser_host(const HostOptions& options, BrowserHostConfig config) {
    auto host = std::make_unique<BrowserHostImpl>(options, config);
    // On failure the host is destroyed here, and its destructor copes with a server thread that
    // was never started.
    if (auto st = host->bind(); !st) return err(st.error());
    return std::unique_ptr<BrowserHost>(std::move(host));
}

}  // namespace velmo::platform::host
