/*
 * Asks a version-specific manifest beside the first configured endpoint whether an update exists,
 * and turns the answer into JSON for the page. The endpoint is read from the same plugin map that
 * bind_update_feed rewrites, so the binding has to come first; a list it emptied ends here as "no
 * updater endpoint configured". Configuration errors are returned as errors, while a check that
 * fails is logged and answered with null.
 */
#include "update/lane.hpp"

#include <cctype>

#include "diagnostics/global.hpp"
#include "platform/http/http.hpp"
#include "update/feed.hpp"

namespace velmo::update {

std::optional<std::string> first_updater_endpoint(const std::map<std::string, nlohmann::json>& plugins) {
    auto it = plugins.find("updater");
    if (it == plugins.end() || !it->second.is_object()) return std::nullopt;
    auto eps = it->second.find("endpoints");
    if (eps == it->second.end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string())
        return std::nullopt;
    return (*eps)[0].get<std::string>();
}

// The allowed characters keep the version from adding a slash, a query or an escape to the URL.
// Version 2.1.0 gives <stem>/from/2.1.0/latest.json, and an empty version is refused.
Result<std::string> build_lane_url(const std::string& endpoint, const std::string& version) {
    const std::string stem(VELMO_TRY(feed_stem(endpoint)));
    bool ok = !version.empty();
    for (unsigned char c : version)
        if (!(std::isalnum(c) && c < 128) && c != '+' && c != '-' && c != '.') ok = false;
    if (!ok) return err("refusing to build a lane URL for version '" + version + "'");
    return stem + "/from/" + version + "/latest.json";
}

nlohmann::ordered_json update_metadata(std::uint32_t rid, const UpdateOffer& offer) {
    nlohmann::ordered_json j;
    j["rid"] = rid;
    j["currentVersion"] = offer.current_version;
    j["version"] = offer.version;
    // A missing date or body is written as an explicit null, so the keys are present in every
    // answer.
    j["date"] = offer.date ? nlohmann::ordered_json(*offer.date) : nlohmann::ordered_json(nullptr);
    j["body"] = offer.body ? nlohmann::ordered_json(*offer.body) : nlohmann::ordered_json(nullptr);
    // Written anew from the parsed value: object keys come out sorted.
    j["rawJson"] = nlohmann::ordered_json::parse(offer.raw_json.dump());
    return j;
}

Result<nlohmann::ordered_json> check_update_in_lane(const std::map<std::string, nlohmann::json>& plugins,
                                                    const std::string& version,
                                                    std::optional<std::uint64_t> timeout_ms,
                                                    ResourceTable& resources,
                                                    std::optional<std::string> installed) {
    auto endpoint = first_updater_endpoint(plugins);
    if (!endpoint) return err(std::string("no updater endpoint configured"));
    const auto lane = VELMO_TRY(build_lane_url(*endpoint, version));
    auto settings = VELMO_TRY(updater_settings(plugins));
    VELMO_TRY_STATUS(platform::http::parse_absolute_url(lane));
    VELMO_TRY_STATUS(check_endpoint_scheme(lane, settings.allow_insecure));
    // The lane replaces the configured endpoints, so a failed lane does not fall back to the
    // general feed.
    settings.endpoints = {lane};
    settings.installed = std::move(installed);
    if (timeout_ms) settings.timeout = std::chrono::milliseconds(*timeout_ms);
    auto checked = check_for_update(settings, version);
    if (!checked) {
        std::string debug = checked.error().debug();
        // Keeps only the error's name for the log, without the details in brackets; with no
        // bracket, find gives npos and the whole text stays.
        std::string error_class = debug.substr(0, debug.find('('));
        diagnostics::diag_event("updater.lane_unavailable", diagnostics::Level::Info,
                                "the update lane gave no usable manifest", {{"error_class", error_class}});
        return nlohmann::ordered_json(nullptr);
    }
    if (!*checked) return nlohmann::ordered_json(nullptr);
    auto offer = std::make_shared<UpdateOffer>(std::move(**checked));
    // The table and this function share the offer, so it outlives the call until its rid is
    // closed.
    std::uint32_t rid = resources.add(offer);
    return update_metadata(rid, *offer);
}

}  // namespace velmo::update
