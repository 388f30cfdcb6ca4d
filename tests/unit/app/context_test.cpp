/*
 * Checks the application's generated configuration, its version parser and the lookup, typing and
 * decoding of embedded web assets. The lookup test uses a small table of its own, so the paths it
 * expects do not depend on what the build embeds. The last test sends each entry of the real table
 * through the same kind of resolver and compares the result with the sizes recorded in the table.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/context.hpp"

namespace velmo::app {
namespace {

TEST(Context, ConfigurationOfTheWindowAndPlugins) {
    ApplicationContext ctx = generate_context();
    // Asserted, not just expected, because the next line indexes the first window.
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& w = ctx.config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Velmo Search");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 800);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_TRUE(w.resizable && w.maximizable && w.drag_drop_enabled);
    EXPECT_EQ(ctx.config.product_name, "Velmo Search");
    EXPECT_EQ(ctx.package.version.text(), "1.0.0");
    EXPECT_EQ(ctx.package.version.major, 1u);
    EXPECT_FALSE(ctx.config.identifier.empty());
    EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
    EXPECT_EQ(ctx.config.bundle_icons.size(), 5u);

    EXPECT_EQ(ctx.config.plugins.size(), 2u);
    ASSERT_NE(ctx.config.plugin_config("shell"), nullptr);
    EXPECT_EQ((*ctx.config.plugin_config("shell"))["open"], true);
    const auto* updater = ctx.config.plugin_config("updater");
    ASSERT_NE(updater, nullptr);
    ASSERT_EQ((*updater)["endpoints"].size(), 1u);
    // With a start position of 0, `rfind` can match only at the beginning, so a result of 0 means
    // that the address has this prefix.
    EXPECT_EQ((*updater)["endpoints"][0].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_NE((*updater)["endpoints"][0].get<std::string>().find("/updates/search/latest.json"),
              std::string::npos);
    EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ((*updater)["windows"]["installerArgs"],
              nlohmann::json::array({"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    // A plugin with no configuration gives a null pointer, so callers must check before they
    // dereference.
    EXPECT_EQ(ctx.config.plugin_config("dialog"), nullptr);
    EXPECT_NE(ctx.content_security_policy.find("connect-src 'self' http://127.0.0.1:*"), std::string::npos);
}

TEST(Context, SemanticVersions) {
    EXPECT_EQ(parse_semver("1.0.0")->text(), "1.0.0");
    auto v = parse_semver("2.10.3-beta.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 2u);
    EXPECT_EQ(v->minor, 10u);
    EXPECT_EQ(v->pre, "beta.1");
    EXPECT_EQ(v->build, "build.5");
    // Covers a missing part, a fourth part, a leading zero, letters for numbers, a dash with no
    // pre-release after it, empty text and an empty middle part.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "a.b.c", "1.0.0-", "", "1..0"})
        EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

const unsigned char kPage[] = "<html>page</html>";
const unsigned char kAbout[] = "about";
const unsigned char kDocs[] = "docs";
// The sizes leave out the terminating zero of each literal: `kAbout` takes 6 bytes and is listed
// with 5.
const EmbeddedAsset kTable[] = {
    {"/index.html", kPage, sizeof kPage - 1, sizeof kPage - 1, "", "text/html"},
    {"/about.html", kAbout, sizeof kAbout - 1, sizeof kAbout - 1, "", "text/html"},
    {"/docs/index.html", kDocs, sizeof kDocs - 1, sizeof kDocs - 1, "", "text/html"},
};

TEST(Assets, LookupOrder) {
    // The count is passed by hand and must match the number of rows in `kTable`.
    AssetTable t{kTable, 3, ""};
    EXPECT_STREQ(t.lookup("/")->path, "/index.html");
    EXPECT_STREQ(t.lookup("")->path, "/index.html");
    EXPECT_STREQ(t.lookup("index.html")->path, "/index.html");
    EXPECT_STREQ(t.lookup("/about")->path, "/about.html");
    EXPECT_STREQ(t.lookup("/about.html")->path, "/about.html");
    EXPECT_STREQ(t.lookup("/docs/")->path, "/docs/index.html");
    // Neither "/docs" nor "/docs.html" is in the table, so the lookup goes on to the folder's
    // index page.
    EXPECT_STREQ(t.lookup("/docs")->path, "/docs/index.html");
    // A path that matches nothing gets the main page, even when it looks like a script; `lookup`
    // does not answer null here.
    EXPECT_STREQ(t.lookup("/no/such/thing.js")->path, "/index.html");
    auto resolver = make_asset_resolver(t);
    auto a = resolver("/about");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->plain, "about");
    EXPECT_TRUE(a->brotli.empty());
    EXPECT_EQ(a->mime, "text/html");
    EXPECT_EQ(a->etag.size(), 34u);
    // Different content must give different tags, or a cache could take one page for the other.
    EXPECT_NE(a->etag, resolver("/docs")->etag);
}

TEST(Assets, MimeTypes) {
    EXPECT_EQ(asset_mime("/x.html", "<!do"), "text/html");
    EXPECT_EQ(asset_mime("/assets/x.js", "impo"), "text/javascript");
    EXPECT_EQ(asset_mime("/assets/x.css", ":roo"), "text/css");
    EXPECT_EQ(asset_mime("/fonts/OFL.txt", "Copy"), "text/plain");
    EXPECT_EQ(asset_mime("/fonts/a.bin", "wOF2"), "font/woff2");  // recognised by content
}

TEST(Assets, EmbeddedTableDecodesToThePlainBytes) {
    const AssetTable& t = embedded_asset_table();
    ASSERT_GT(t.count, 0u);
    const EmbeddedAsset* page = t.find("/index.html");
    ASSERT_NE(page, nullptr);
    auto resolver = make_asset_resolver(t);  // what the hosts serve, decoded once
    auto decode = [&](const EmbeddedAsset& a) {
        auto served = resolver(a.path);
        EXPECT_TRUE(served) << a.path;
        // `size` counts the bytes as stored and `plain_size` the bytes after decoding, so the
        // stored stream is compared only for entries that name an encoding.
        if (served && *a.encoding) {
            EXPECT_EQ(served->brotli.size(), a.size) << a.path;  // the stored stream, as it is
        }
        // A missing asset becomes an empty string, so the size checks below can go on without
        // dereferencing an empty result.
        return served ? std::string(served->plain) : std::string();
    };
    std::string html = decode(*page);
    EXPECT_EQ(html.size(), page->plain_size);
    EXPECT_NE(html.find("<title>Velmo Builder</title>"), std::string::npos);
    for (std::size_t i = 0; i < t.count; ++i) {
        const EmbeddedAsset& a = t.entries[i];
        std::string plain = decode(a);
        EXPECT_EQ(plain.size(), a.plain_size) << a.path;
        if (std::string_view(a.mime) == "font/woff2") {
            // A woff2 file records its own total length at offset 8 (big-endian).
            ASSERT_GE(plain.size(), 12u);
            // Each byte goes through `uint8_t` first, since a plain `char` of 0x80 or more may be
            // negative and would spoil the upper bits. Bytes 00 01 02 03 give 66051.
            std::uint32_t len = (std::uint32_t(std::uint8_t(plain[8])) << 24) |
                                (std::uint32_t(std::uint8_t(plain[9])) << 16) |
                                (std::uint32_t(std::uint8_t(plain[10])) << 8) | std::uint8_t(plain[11]);
            EXPECT_EQ(len, plain.size()) << a.path;
        }
    }
}

}  // namespace
}  // namespace velmo::app
