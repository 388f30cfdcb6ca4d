// The update lane: a manifest beside the bound feed that is specific to the running version
// (<feed stem>/from/<version>/latest.json), checked when the page asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/updater.hpp"
#include "util/result.hpp"

namespace velmo::update {

// The first element of plugins.updater.endpoints when it is a string.
std::optional<std::string> first_updater_endpoint(const std::map<std::string, nlohmann::json>& plugins);

Result<std::string> build_lane_url(const std::string& endpoint, const std::string& version);

// The command body: the offer's UpdateMetadata (kept in `resources`), null for no update or a
// failed check (recorded as updater.lane_unavailable), or the rejection text. Nothing up to
// `installed` (a version an install already put in place) is offered.
Result<nlohmann::ordered_json> check_update_in_lane(const std::map<std::string, nlohmann::json>& plugins,
                                                    const std::string& version,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    ResourceTable& resources,
                                                    std::optional<std::string> installed = std::nullopt);

// The wire form of an offer kept under `rid`.
nlohmann::ordered_json update_metadata(std::uint32_t rid, const UpdateOffer& offer);

}  // namespace velmo::update
