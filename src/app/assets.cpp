/*
 * Finds embedded assets by exact key, maps a request path onto those keys with the index page as
 * the last resort, and names a MIME type from leading bytes or extension.
 */
#include <cstring>

#include "app/context.hpp"

namespace velmo::app {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    for (std::size_t i = 0; i < count; ++i)
        if (key == entries[i].path) return &entries[i];
    return nullptr;
}

const EmbeddedAsset* AssetTable::lookup(std::string_view request_path) const {
    std::string path(request_path);
    // The query and fragment go first, so a slash before them is trimmed too: "/docs/?v=1" becomes
    // "docs" and the key "/docs".
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (path.empty()) path = "index.html";
    const std::string key = "/" + path;
    // For "/docs" the tries are "/docs", "/docs.html", "/docs/index.html" and then "/index.html",
    // so null means that the table has no index page either.
    if (auto* a = find(key)) return a;
    if (auto* a = find(key + ".html")) return a;
    if (auto* a = find(key + "/index.html")) return a;
    return find("/index.html");
}

std::string asset_mime(std::string_view path, std::string_view head) {
    // The font signature wins over the extension, and a shorter head simply fails to match.
    if (head.substr(0, 4) == "wOF2") return "font/woff2";
    if (head.substr(0, 4) == "wOFF") return "font/woff";
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".txt")) return "text/plain";
    if (ends(".json") || ends(".map")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".wasm")) return "application/wasm";
    return "application/octet-stream";
}

}  // namespace velmo::app
