/*
 * Assembles the application context from the build identity and fixed settings. The configuration
 * is filled first, because the package version is then parsed from its text and a version that
 * does not parse stops the process. The icon is drawn in code, and the asset table is attached
 * without copying the assets here.
 */
#include "app/context.hpp"

#include <charconv>
#include <cstring>

#include "app/build_settings.hpp"
#include "app/identity.hpp"
#include "util/thread.hpp"

namespace velmo::app {

std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

namespace {

// Accepts plain decimal digits only: "0" passes, while "", "01", "-1" and "1x" fail. A number too
// large for 64 bits fails through r.ec.
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool valid_ident_list(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    // The <= matters for a trailing dot: for "a." start becomes 2, equal to the size, and the
    // extra round finds an empty identifier and refuses it.
    while (start <= s.size()) {
        size_t end = s.find('.', start);
        if (end == std::string_view::npos) end = s.size();
        if (end == start) return false;
        for (size_t i = start; i < end; ++i) {
            char c = s[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build part is cut off first because it may hold dashes: in "1.2.3+a-b" the dash must not
    // start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_ident_list(v.build)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first dash separates, so "1.2.3-rc-1" gives the pre-release "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_ident_list(v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) ||
        !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

// The pointer refers into the plugins map and is valid only while that entry exists; null means no
// such plugin.
const nlohmann::json* ApplicationConfig::plugin_config(std::string_view name) const {
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? nullptr : &it->second;
}

namespace {

std::vector<std::uint8_t> make_default_icon() {
    // A 32 x 32 RGBA picture: a dark rounded square with a light waveform bar pattern.
    std::vector<std::uint8_t> px(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            std::uint8_t* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
            int dx = std::min(x, 31 - x), dy = std::min(y, 31 - y);
            // Cuts corners to a radius of 4. Distances (1, 1) give 9 + 9 = 18, above 16, so the
            // pixel is clear; (2, 1) gives 4 + 9 = 13 and stays.
            bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
            if (corner) {
                p[0] = p[1] = p[2] = p[3] = 0;
                continue;
            }
            static const int heights[] = {4, 8, 13, 9, 5, 11, 14, 7, 3};
            bool bar = false;
            // Bars are three columns wide with gaps of two. x runs from 5 to 26, so the indexes
            // are 0 to 4 and the last bar has only two columns.
            if (x >= 5 && x < 27 && (x - 5) % 5 < 3) {
                int h = heights[((x - 5) / 5) % 9];
                // Centred on the middle of the picture: a height of 13 fills rows 3 to 28.
                bar = y >= 16 - h && y < 16 + h;
            }
            p[0] = bar ? 0xF2 : 0x16;
            p[1] = bar ? 0x8C : 0x18;
            p[2] = bar ? 0x38 : 0x1D;
            p[3] = 0xFF;
        }
    }
    return px;
}

}  // namespace

ApplicationContext generate_context() {
    ApplicationContext ctx;
    auto& c = ctx.config;
    c.product_name = "Velmo Search";
    c.main_binary_name = "velmo-search";
    const BuildIdentity& identity = build_identity();
    c.version = identity.version;
    c.identifier = kAppIdentifier;

    WindowConfig w;
    c.windows.push_back(w);

    c.dev_url = "http://127.0.0.1:1420";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

    nlohmann::json shell = nlohmann::json::object();
    shell["open"] = true;
    c.plugins["shell"] = shell;
    nlohmann::json updater = nlohmann::json::object();
    updater["endpoints"] = nlohmann::json::array({identity.updater_endpoint});
    updater["pubkey"] = identity.updater_pubkey;
    // The key is added only when the build asks for it, so other builds carry no such entry at
    // all.
    if (identity.insecure_updater_transport) updater["dangerousInsecureTransportProtocol"] = true;
    nlohmann::json windows = nlohmann::json::object();
    windows["installMode"] = "passive";
    windows["installerArgs"] = nlohmann::json::array({"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART"});
    updater["windows"] = windows;
    c.plugins["updater"] = updater;

    auto version = parse_semver(c.version);
    if (!version) util::panic("the built-in version " + c.version + " is not a semantic version");
    ctx.package.version = *version;

    ctx.default_window_icon = make_default_icon();
    ctx.assets = embedded_asset_table();
    ctx.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
        "blob:; "
        "font-src 'self' data:; media-src 'self' blob: data:; connect-src 'self' http://127.0.0.1:*; "
        "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
    ctx.maker_site = kMakerSite;
    return ctx;
}

}  // namespace velmo::app
