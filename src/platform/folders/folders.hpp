// Per-user folders of the application.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"

namespace velmo::platform::folders {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The process environment, with empty values counted as unset.
inline constexpr auto process_env = util::env_value_if_not_empty;

// The user's data folder joined with `identifier`: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME
// is an absolute path, else $HOME/.local/share/<identifier>; nullopt when neither is known.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier,
                                                  const EnvLookup& env = process_env);

// app_data_dir, or the relative folder "data" when it cannot be resolved.
std::filesystem::path resolve_data_folder(std::string_view identifier, const EnvLookup& env = process_env);

// The user's cache folder joined with `identifier` ($XDG_CACHE_HOME, else $HOME/.cache).
std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier,
                                                   const EnvLookup& env = process_env);

// $HOME, or nullopt.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env);

}  // namespace velmo::platform::folders
