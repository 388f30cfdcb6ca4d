// Binding the update feed to this build's major version: every updater endpoint
// ".../<channel>/latest.json" becomes ".../<channel>-<major>/latest.json" before the application is
// built, or the list is emptied when that cannot be done with certainty. The outcome is kept in a
// set-once slot and written to the log once diagnostics run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmo::update {

struct FeedBinding {
    enum class Kind { Bound, FailedClosed, Unbound };
    Kind kind = Kind::Unbound;
    std::string text;  // Bound: the first rewritten endpoint; FailedClosed: the reason
    std::uint64_t major = 0;
};

// The endpoint without its final "/latest.json" (compared byte for byte), or "update endpoint '<e>'
// does not end in /latest.json".
Result<std::string_view> feed_stem(std::string_view endpoint);

Result<std::string> rewrite_feed_endpoint(std::string_view endpoint, std::uint64_t major);

// Every element rewritten in order, or the first reason ("an updater endpoint is not a string").
Result<std::vector<std::string>> rewrite_feed_endpoints(const nlohmann::json& endpoints, std::uint64_t major);

// Rewrites (or empties) plugins["updater"]["endpoints"] in place and keeps the outcome in the slot
// (a later outcome is discarded). Answers the outcome of this call.
FeedBinding bind_update_feed(std::map<std::string, nlohmann::json>& plugins, std::uint64_t configured_major,
                             std::uint64_t build_major);

// The slot: empty until the first binding.
std::optional<FeedBinding> feed_binding();

// Writes updater.feed_bound or updater.feed_failed_closed for the kept outcome (nothing for none
// or Unbound).
void record_update_feed_binding();

}  // namespace velmo::update
