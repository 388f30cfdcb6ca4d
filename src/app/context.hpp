// The application context built into the executable: configuration, the window "main", plugin
// settings, package information, the embedded front end and the page's permissions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/host.hpp"

namespace velmo::app {

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Velmo Search";
    int width = 1200, height = 800;
    int min_width = 800, min_height = 600;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool drag_drop_enabled = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool focus = true, visible = true, decorations = true, center = false;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string text() const;
};
// Parses "major.minor.patch[-pre][+build]"; nullopt when malformed.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name = "Velmo Search";
    SemVer version;
    std::string authors;
    std::string description = "Velmo Builder \u2014 semantic sound design tool";
    std::string crate_name = "velmo-builder";
};

// One embedded file: its bytes as stored (a raw brotli stream when `encoding` is "br").
struct EmbeddedAsset {
    const char* path;  // with a leading "/"
    const unsigned char* data;
    std::size_t size;
    std::size_t plain_size;
    const char* encoding;  // "br" or ""
    const char* mime;      // decided from the plain bytes at build time
};

struct AssetTable {
    const EmbeddedAsset* entries = nullptr;
    std::size_t count = 0;
    std::string script_hash;  // "'sha256-<base64>'" of the main script's plain bytes, or ""

    const EmbeddedAsset* find(std::string_view key) const;
    // The lookup the hosts use: the path without a trailing "/" ("" means index.html); then the
    // path itself, path + ".html", path + "/index.html", and finally "/index.html".
    const EmbeddedAsset* lookup(std::string_view request_path) const;
};

// MIME type from the content where it is recognisable (fonts), else from the extension.
std::string asset_mime(std::string_view path, std::string_view plain_head);

struct ApplicationConfig {
    std::string product_name = "Velmo Search";
    std::string main_binary_name = "velmo-search";
    std::string version = "1.0.0";
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string dev_url = "http://127.0.0.1:1420";
    std::string frontend_dist = "../dist";
    std::vector<std::string> bundle_icons;
    // Plugin name -> its configuration entry ("shell", "updater").
    std::map<std::string, nlohmann::json> plugins;
    const nlohmann::json* plugin_config(std::string_view name) const;
};

// The default window icon is a square of this many pixels a side.
inline constexpr int kDefaultWindowIconSize = 32;

struct ApplicationContext {
    ApplicationConfig config;
    PackageInfo package;
    std::vector<std::uint8_t> default_window_icon;  // kDefaultWindowIconSize squared, RGBA, rows top down
    AssetTable assets;
    std::string content_security_policy;
    std::string maker_site;  // shown in the fatal start-up message
};

// Builds the context from the built-in constants and the embedded assets. Panics (through
// util::panic) when a built-in constant is malformed.
ApplicationContext generate_context();

// The host's view of the assets: lookup order, decoded MIME, the stored (compressed) body.
platform::host::AssetResolver make_asset_resolver(const AssetTable& table);

// The embedded table generated at build time.
const AssetTable& embedded_asset_table();

}  // namespace velmo::app
