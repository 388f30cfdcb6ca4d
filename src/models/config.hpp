// Where a heal fetches the models from and which key checks them: both follow the application's
// own update feed and updater key; VELMO_MODELS_BASE_URL points the heal at another server.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/state.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace velmo::models {

inline constexpr const char* kModelsBaseUrlEnv = "VELMO_MODELS_BASE_URL";

// Raw environment lookup: nullopt when the variable is unset.
using RawEnv = std::function<std::optional<std::string>(const char*)>;
inline constexpr auto raw_process_env = util::env_value;

// The models base URL from an update endpoint ".../<feed>/latest.json": the endpoint without
// "/latest.json" and its feed segment, then "/models/<version>/".
Result<std::string> models_base_url(std::string_view endpoint, std::string_view version, bool allow_insecure);

// The heal configuration from the "updater" plugin settings, or nullopt when none can be derived
// (a refused endpoint writes one line on stderr).
std::optional<HealConfig> derive_heal_config(const std::map<std::string, nlohmann::json>& plugins,
                                             std::filesystem::path models_dir,
                                             const RawEnv& env = raw_process_env);

}  // namespace velmo::models
