/*
 * Works out the user's folders from an environment lookup that the caller can replace, without
 * creating or checking anything on disk. xdg_base finds the base folder, and the data and cache
 * functions append the application's identifier to it.
 */
#include "platform/folders/folders.hpp"

#include <cstdlib>

namespace velmo::platform::folders {

namespace {

// With XDG_DATA_HOME set to "data" and HOME to "/home/u", the relative value is skipped and the
// result is /home/u/.local/share.
std::optional<std::filesystem::path> xdg_base(const EnvLookup& env, const char* var, const char* home_rel) {
    if (auto v = env(var); v && !v->empty()) {
        std::filesystem::path p(*v);
        // Relative values are invalid for the XDG base folders and are ignored.
        if (p.is_absolute()) return p;
    }
    if (auto h = env("HOME"); h && !h->empty()) {
        std::filesystem::path p(*h);
        if (p.is_absolute()) return p / home_rel;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
    // HOME is returned as it stands here, while xdg_base also demands that it be absolute.
    if (auto h = env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
    return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier, const EnvLookup& env) {
    auto base = xdg_base(env, "XDG_DATA_HOME", ".local/share");
    // An empty identifier would name the base folder itself, which other programs share.
    if (!base || identifier.empty()) return std::nullopt;
    return *base / std::string(identifier);
}

std::filesystem::path resolve_data_folder(std::string_view identifier, const EnvLookup& env) {
    if (auto p = app_data_dir(identifier, env)) return *p;
    // Being relative, this depends on the current folder at the time it is used.
    return std::filesystem::path("data");
}

std::optional<std::filesystem::path> app_cache_dir(std::string_view identifier, const EnvLookup& env) {
    auto base = xdg_base(env, "XDG_CACHE_HOME", ".cache");
    if (!base || identifier.empty()) return std::nullopt;
    return *base / std::string(identifier);
}

}  // namespace velmo::platform::folders
