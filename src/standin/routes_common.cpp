/*
 * Wraps answers in one JSON envelope, reads typed fields out of request bodies and keeps the state
 * the route handlers share. A handler can pass its request through body_object, then text_field or
 * bool_field, and end in ok or fail, which both go through send_json. Constructing ServerState
 * already checks the index and sweeps the served files.
 */
#include <charconv>
#include <cstdlib>

#include "standin/routes.hpp"

namespace velmo::standin::routes {

// Bytes that are not valid UTF-8 become the replacement character; the default handling would
// throw on them.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const Json& envelope) {
    res.status = status;
    res.set_content(dump(envelope), "application/json");
}

void ok(httplib::Response& res, Json data) {
    send_json(res, 200, Json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}});
}

void fail(httplib::Response& res, int status, const std::string& error) {
    send_json(res, status, Json{{"success", false}, {"data", nullptr}, {"error", error}});
}

Result<Json> body_object(const httplib::Request& req) {
    if (req.body.empty()) return Json::object();
    auto j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) return err("the request body is not valid JSON");
    if (!j.is_object()) return err("the request body must be a JSON object");
    return j;
}

Result<std::string> text_field(const Json& body, const char* key, bool required) {
    // An explicit null counts as missing, so an optional field yields empty text in both cases.
    if (!body.contains(key) || body[key].is_null()) {
        if (required) return err(std::string("missing field: ") + key);
        return std::string();
    }
    if (!body[key].is_string()) return err(std::string("invalid field: ") + key + " must be text");
    return body[key].get<std::string>();
}

Result<bool> bool_field(const Json& body, const char* key, std::optional<bool> fallback) {
    if (!body.contains(key) || body[key].is_null()) {
        if (fallback) return *fallback;
        return err(std::string("missing field: ") + key);
    }
    if (!body[key].is_boolean()) return err(std::string("invalid field: ") + key + " must be true or false");
    return body[key].get<bool>();
}

std::optional<std::int64_t> parse_id(const std::string& s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "12a", "+5" and empty text give no id, nor does a value
    // beyond 64 bits.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_directory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t mtime_ns_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

ServerState::ServerState(const StandinConfig& c, Store& s, Ingest& i)
    : cfg(c),
      store(s),
      ingest(i),
      search(s),
      served(std::filesystem::path(c.data_dir) / "served", c.switches.serve_as_stored, c.switches.copy_delay),
      started(Clock::now()) {
    model_loading_left = c.switches.model_loading_count;
    check_integrity();
    served.sweep([this](std::int64_t id) { return store.file_by_id(id).has_value(); });
}

bool ServerState::model_ready() const { return Clock::now() - started >= cfg.warmup; }

bool ServerState::refuse_while_loading(httplib::Response& res) {
    if (!model_ready()) {
        fail(res, 503, "model_loading");
        return true;
    }
    // After the warm-up, each refusal takes one from the counter: with 2 left, two calls get 503
    // and the third passes. A failed exchange reloads left, so parallel requests can't take it
    // below zero.
    auto left = model_loading_left.load();
    while (left > 0) {
        if (model_loading_left.compare_exchange_weak(left, left - 1)) {
            fail(res, 503, "model_loading");
            return true;
        }
    }
    return false;
}

void ServerState::check_integrity() {
    const auto files = store.file_count();
    const auto rows = store.fts_row_count();
    std::lock_guard lock(integrity_mu);
    integrity_status = files == rows ? "ok" : "drift";
    // The size of the gap, whichever side is larger: 10 files against 7 rows gives 3.
    integrity_recoverable = std::llabs(files - rows);
}

}  // namespace velmo::standin::routes
