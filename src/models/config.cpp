/*
 * Turns the updater plugin's settings into the folder, base URL and key of a heal. The pubkey is
 * required in every case; the base URL comes from a usable environment override, or else from the
 * first update endpoint, which must pass the scheme and suffix checks.
 */
#include "models/config.hpp"

#include <cstdlib>

#include "models/internal.hpp"
#include "util/console.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velmo::models {

Result<std::string> models_base_url(std::string_view endpoint, std::string_view version,
                                    bool allow_insecure) {
    std::string e(endpoint);
    if (!endpoint.starts_with("https://") && !(allow_insecure && endpoint.starts_with("http://")))
        return err("refusing non-https update endpoint '" + e + "' for model downloads");
    constexpr std::string_view kSuffix = "/latest.json";
    if (!endpoint.ends_with(kSuffix)) return err("update endpoint '" + e + "' does not end in /latest.json");
    std::string_view stem = endpoint.substr(0, endpoint.size() - kSuffix.size());
    auto scheme_end = stem.find("://");
    // With nothing between the scheme and "latest.json", the suffix match takes the scheme's
    // second slash, leaving "https:/" and no "://" to find.
    if (scheme_end == std::string_view::npos) return err("malformed update endpoint '" + e + "'");
    std::string_view base = stem;
    // Searched past "://" so that a bare host keeps its scheme: "host/a/b" becomes "host/a",
    // "host/feed" becomes "host", and "host" stays whole.
    if (stem.substr(scheme_end + 3).find('/') != std::string_view::npos)
        base = stem.substr(0, stem.rfind('/'));
    return std::string(base) + "/models/" + std::string(version) + "/";
}

std::optional<HealConfig> derive_heal_config(const std::map<std::string, nlohmann::json>& plugins,
                                             std::filesystem::path models_dir, const RawEnv& env) {
    auto it = plugins.find("updater");
    if (it == plugins.end()) return std::nullopt;
    const nlohmann::json& updater = it->second;
    if (!updater.is_object()) return std::nullopt;
    auto pk = updater.find("pubkey");
    if (pk == updater.end() || !pk->is_string()) return std::nullopt;
    bool insecure = false;
    if (auto d = updater.find("dangerousInsecureTransportProtocol"); d != updater.end() && d->is_boolean())
        insecure = d->get<bool>();

    std::string base;
    // An empty std::function throws when called, so a null `env` counts as no override.
    std::optional<std::string> override_url = env ? env(kModelsBaseUrlEnv) : std::nullopt;
    // An override that is blank or not valid UTF-8 is ignored, and the endpoints decide.
    if (override_url && util::is_valid_utf8(*override_url) &&
        !util::trim_unicode_space(*override_url).empty()) {
        std::string_view t = util::trim_unicode_space(*override_url);
        while (!t.empty() && t.back() == '/') t.remove_suffix(1);
        base = std::string(t) + "/models/" + std::string(kModelsVersion) + "/";
    } else {
        auto eps = updater.find("endpoints");
        // The emptiness test must precede `[0]`, since indexing past the end of a const JSON array
        // is undefined. Later endpoints are not tried.
        if (eps == updater.end() || !eps->is_array() || eps->empty() || !(*eps)[0].is_string())
            return std::nullopt;
        auto url = models_base_url((*eps)[0].get<std::string>(), kModelsVersion, insecure);
        if (!url) {
            util::console_line("[models-heal] cannot derive models URL: " + url.error());
            return std::nullopt;
        }
        base = std::move(*url);
    }
    return HealConfig{std::move(models_dir), std::move(base), pk->get<std::string>()};
}

}  // namespace velmo::models
