#include "standin/server.hpp"

#include <sodium.h>

#include "standin/http_server.hpp"
#include "standin/routes.hpp"
#include "util/text.hpp"

namespace velmo::standin {
namespace {

using routes::fail;

constexpr const char* kExposed =
    "X-Velmo-Error, X-Velmo-Error-Reason, X-Velmo-Sample-Rate, Content-Range, ETag";
constexpr std::size_t kMaxUpload = 256u * 1024 * 1024;

// The bearer token check, in constant time for tokens of the expected length.
bool token_matches(const std::string& header, const std::string& token) {
    static const std::string kPrefix = "Bearer ";
    // The length test keeps the compare below in bounds: a 32-character token needs a header of 7
    // + 32 = 39. An empty configured token matches nothing, so it closes the routes rather than
    // opening them.
    if (token.empty() || header.size() != kPrefix.size() + token.size()) return false;
    // Both results are taken before either is used, so a wrong prefix does not skip the token
    // compare.
    const bool prefix_ok = header.compare(0, kPrefix.size(), kPrefix) == 0;
    const bool token_ok = sodium_memcmp(header.data() + kPrefix.size(), token.data(), token.size()) == 0;
    return prefix_ok && token_ok;
}

}  // namespace

bool allowed_origin(const std::string& origin) {
    static const std::string kScheme = "velmo://";
    static const std::string kLoopback = "http://127.0.0.1:";
    if (origin.size() > kScheme.size() && origin.compare(0, kScheme.size(), kScheme) == 0) {
        return origin.find_first_of("/ \t\r\n", kScheme.size()) == std::string::npos;
    }
    // At most five characters may follow the colon and they must form a real port: 5173 passes, 0
    // and 70000 do not.
    if (origin.size() > kLoopback.size() && origin.size() <= kLoopback.size() + 5 &&
        origin.compare(0, kLoopback.size(), kLoopback) == 0) {
        auto port = util::parse_u64(std::string_view(origin).substr(kLoopback.size()));
        return port && *port >= 1 && *port <= 65535;
    }
    return false;
}

// svr is declared after state and so is destroyed first; its handlers, which capture this, do not
// outlive the state they read.
struct Server::Impl {
    Impl(const StandinConfig& c, Store& s, Ingest& i) : state(c, s, i) {}

    routes::ServerState state;
    HttpServer svr;

    void add_cors(const httplib::Request& req, httplib::Response& res) {
        const std::string origin = req.get_header_value("Origin");
        // set_header appends, so without the has_header test an answer that already went through
        // here would carry the header twice, which browsers reject.
        if (origin.empty() || !allowed_origin(origin) || res.has_header("Access-Control-Allow-Origin"))
            return;
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
        res.set_header("Access-Control-Expose-Headers", kExposed);
    }

    void install() {
        svr.set_payload_max_length(kMaxUpload);
        svr.set_keep_alive_timeout(5);
        svr.set_tcp_nodelay(true);

        svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Preflights are settled before the token check because browsers send them without
            // Authorization. A missing Origin counts as not allowed and gets 403.
            if (req.method == "OPTIONS") {
                const std::string origin = req.get_header_value("Origin");
                if (!allowed_origin(origin)) {
                    res.status = 403;
                    return httplib::Server::HandlerResponse::Handled;
                }
                res.status = 204;
                res.set_header("Access-Control-Allow-Origin", origin);
                res.set_header("Vary", "Origin");
                res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
                res.set_header("Access-Control-Allow-Headers",
                               "Authorization, Content-Type, Range, If-Range");
                res.set_header("Access-Control-Max-Age", "600");
                return httplib::Server::HandlerResponse::Handled;
            }
            // /ping skips the token check, so it answers even when no token is configured.
            if (req.path == "/ping") return httplib::Server::HandlerResponse::Unhandled;
            if (!token_matches(req.get_header_value("Authorization"), state.cfg.token)) {
                fail(res, 401, "unauthorized");
                add_cors(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.set_post_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { add_cors(req, res); });
        // Fills in only answers left bare, such as the 404 for an unknown path; a body or content
        // type already set stays.
        svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty() && !res.has_header("Content-Type"))
                res.set_content(
                    routes::dump(Json{{"success", false},
                                      {"data", nullptr},
                                      {"error", res.status == 404 ? "not found" : "request failed"}}),
                    "application/json");
        });
        svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            // Rethrowing is how the message is got out of an exception_ptr; anything not derived
            // from std::exception keeps this plain text.
            std::string what = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = std::string("internal error: ") + e.what();
            } catch (...) {
            }
            fail(res, 500, what);
        });

        routes::install_file_routes(svr, state);
        routes::install_search_routes(svr, state);
        routes::install_library_routes(svr, state);
        routes::install_favorite_routes(svr, state);
        routes::install_settings_routes(svr, state);
    }
};

Server::Server(const StandinConfig& config, Store& store, Ingest& ingest)
    : impl_(std::make_unique<Impl>(config, store, ingest)) {
    impl_->install();
}

// stop does not wait for run, so a thread inside run must have returned before impl_ is destroyed.
Server::~Server() { stop(); }

Result<int> Server::bind() {
    const int want = impl_->state.cfg.port;
    // With port 0 the system picks the port and the call answers it. For a fixed port the call
    // only says yes or no, so a refusal becomes -1 to share the check below.
    const int port = want == 0 ? impl_->svr.bind_to_any_port("127.0.0.1")
                               : (impl_->svr.bind_to_port("127.0.0.1", want) ? want : -1);
    if (port <= 0) return err("cannot listen on 127.0.0.1:" + std::to_string(want));
    return port;
}

void Server::run() { impl_->svr.listen_after_bind(); }

void Server::stop() {
    impl_->state.stopping = true;
    impl_->svr.stop();
}

}  // namespace velmo::standin
