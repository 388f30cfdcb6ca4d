/*
 * Points the updater's endpoint list in the plugin configuration at the feed of one major version,
 * and empties the list when a single endpoint cannot be rewritten. bind_update_feed drives the
 * work through rewrite_feed_endpoints, rewrite_feed_endpoint and feed_stem, which pass the first
 * error up, and it touches the list only once the whole result is known. The outcome goes into a
 * mutex-guarded slot that takes one value per process. record_update_feed_binding reads that slot,
 * so it logs nothing when it runs before the binding.
 */
#include "update/feed.hpp"

#include <mutex>

#include "diagnostics/global.hpp"
#include "util/console.hpp"

namespace velmo::update {

namespace {

constexpr std::string_view kLatest = "/latest.json";

std::mutex g_slot_mutex;
std::optional<FeedBinding> g_slot;

bool set_slot(const FeedBinding& b) {
    std::lock_guard lock(g_slot_mutex);
    if (g_slot) return false;
    g_slot = b;
    return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::string_view> feed_stem(std::string_view endpoint) {
    if (endpoint.size() < kLatest.size() || endpoint.substr(endpoint.size() - kLatest.size()) != kLatest)
        return err("update endpoint '" + std::string(endpoint) + "' does not end in /latest.json");
    return endpoint.substr(0, endpoint.size() - kLatest.size());
}

// Major 0 leaves the endpoint as it is, though its ending is still checked. Otherwise the last
// path segment of the stem gets the number: a stem ending in /app/stable with major 3 gives
// /app/stable-3/latest.json.
Result<std::string> rewrite_feed_endpoint(std::string_view endpoint, std::uint64_t major) {
    const std::string e(endpoint);
    const std::string_view stem = VELMO_TRY(feed_stem(endpoint));
    if (major == 0) return e;
    auto scheme = stem.find("://");
    if (scheme == std::string_view::npos) return err("malformed update endpoint '" + e + "'");
    std::string_view after = stem.substr(scheme + 3);
    // Searching past the scheme keeps its own slashes from passing for a path, so a stem of scheme
    // and host alone has no segment and is refused.
    auto slash = after.rfind('/');
    if (slash == std::string_view::npos)
        return err("update endpoint '" + e + "' has no feed segment to derive the " + std::to_string(major) +
                   ".x feed from");
    std::string_view head = stem.substr(0, scheme + 3 + slash);
    std::string_view segment = after.substr(slash + 1);
    bool numbered = false;
    // A segment with only digits, or nothing, after its last dash counts as numbered and is
    // refused, so a second pass cannot turn stable-3 into stable-3-3. A name such as pre-release
    // passes.
    if (auto dash = segment.rfind('-'); dash != std::string_view::npos) {
        numbered = true;
        for (char c : segment.substr(dash + 1))
            if (!is_ascii_digit(c)) numbered = false;
    }
    if (segment.empty() || numbered)
        return err("update endpoint '" + e + "' has feed segment '" + std::string(segment) +
                   "', which is not a channel feed");
    return std::string(head) + "/" + std::string(segment) + "-" + std::to_string(major) +
           std::string(kLatest);
}

Result<std::vector<std::string>> rewrite_feed_endpoints(const nlohmann::json& endpoints,
                                                        std::uint64_t major) {
    std::vector<std::string> out;
    for (const auto& v : endpoints) {
        if (!v.is_string()) return err(std::string("an updater endpoint is not a string"));
        out.push_back(VELMO_TRY(rewrite_feed_endpoint(v.get<std::string>(), major)));
    }
    return out;
}

FeedBinding bind_update_feed(std::map<std::string, nlohmann::json>& plugins, std::uint64_t configured_major,
                             std::uint64_t build_major) {
    FeedBinding outcome;
    outcome.major = build_major;
    auto it = plugins.find("updater");
    // The order of these tests matters: operator[] on a non-const object would insert a null for a
    // missing key, so contains comes first.
    if (it == plugins.end() || !it->second.is_object() || !it->second.contains("endpoints") ||
        !it->second["endpoints"].is_array()) {
        set_slot(outcome);
        return outcome;
    }
    nlohmann::json& endpoints = it->second["endpoints"];
    std::optional<std::string> reason;
    if (configured_major != build_major) {
        reason = "the config version is major " + std::to_string(configured_major) +
                 " but this program was built as major " + std::to_string(build_major) +
                 "; refusing to guess which feed this build belongs to";
    } else if (auto r = rewrite_feed_endpoints(endpoints, build_major); !r) {
        reason = r.error();
    } else {
        nlohmann::json rewritten = nlohmann::json::array();
        for (auto& e : *r) rewritten.push_back(e);
        endpoints = std::move(rewritten);
        // An empty list is rewritten to an empty list and stays Unbound, as it has no first
        // endpoint to report.
        if (!r->empty()) {
            outcome.kind = FeedBinding::Kind::Bound;
            outcome.text = r->front();
        }
    }
    if (reason) {
        // With no endpoints left, a later check has no feed to ask, so a wrong guess cannot offer
        // another major's build.
        endpoints = nlohmann::json::array();
        util::console_line("[update-feed] no update feed for this build: " + *reason);
        outcome.kind = FeedBinding::Kind::FailedClosed;
        outcome.text = *reason;
    }
    set_slot(outcome);
    return outcome;
}

std::optional<FeedBinding> feed_binding() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

void record_update_feed_binding() {
    // The copy lets the events be written without holding the slot's lock.
    auto b = feed_binding();
    if (!b) return;
    using diagnostics::Level;
    auto major = static_cast<std::int64_t>(b->major);
    if (b->kind == FeedBinding::Kind::Bound)
        diagnostics::diag_event("updater.feed_bound", Level::Info, "update feed bound to this build's major",
                                {{"major", major}, {"endpoint", b->text}});
    else if (b->kind == FeedBinding::Kind::FailedClosed)
        diagnostics::diag_event("updater.feed_failed_closed", Level::Error, "no update feed for this build",
                                {{"major", major}, {"reason", b->text}});
}

}  // namespace velmo::update
