// The diagnostics bundle, written and read back. Diagnostics are not initialised in this
// process: the bundle falls back to <data>/diagnostics and the salt file found there.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <zlib.h>
#include <csignal>
#include <nlohmann/json.hpp>

#include "../../unit/diagnostics/test_support.hpp"
#include "diagnostics/global.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/support_bundle.hpp"
#include "health_server.hpp"
#include "zip_reader.hpp"

namespace velmo::diagnostics {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::lines_of;
using testing::OneShotServer;
using testing::read_file;
using testing::read_zip;
using testing::TempDir;
using testing::write_file;

// Exports diagnostics bundles from a temporary data directory and checks the resulting zip, its
// manifest, the redacted configuration and the health answer. The fixture builds the export
// request, each test puts its logs, salt or configuration on disk before exporting, and the
// archive is then read back into entries for comparison. Health tests point the request at a small
// local server that must be listening before the export runs. The raw deflate helper supplies the
// reference stream for the stored entry bytes, and the closing tables call the answer parser and
// the log-name filter directly.
std::string raw_deflate(const std::string& content, int level) {
    z_stream z{};
    // Negative window bits make zlib emit a bare deflate stream, without its own header and
    // checksum, which is the form a zip entry stores. The result is compared byte for byte, so the
    // memory level and strategy matter as much as the level.
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete
    // without a loop that grows the buffer.
    std::string out(deflateBound(&z, content.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cut the worst-case buffer down to the bytes really produced; leftover zeros would break the
    // comparison with the stored stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class Bundle : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must stay the diagnostics folder under the data_dir that request() sets, because the
        // exporter is told only the data directory.
        diag_ = dir_ / "data" / "diagnostics";
        fs::create_directories(diag_);
    }
    // With the default port 0 the health entry comes out as unreachable, so tests that do not care
    // about health need no server.
    ExportRequest request(std::uint16_t port = 0) {
        ExportRequest r;
        r.dest = dir_ / "bundle.zip";
        r.app_version = "0.1.0";
        r.variant = "search";
        r.data_dir = dir_ / "data";
        r.sidecar_port = port;
        // The same 64 characters are expected in the Authorization header that HealthAnswers
        // checks.
        r.sidecar_token = std::string(64, 'a');
        r.os_version = "Debian GNU/Linux 12 (bookworm)";
        r.health_timeout = std::chrono::milliseconds(500);
        return r;
    }
    // A failed export is recorded as a non-fatal failure and gives an empty vector, so a caller
    // about to look up entries should check for emptiness where failure is plausible. On success
    // the returned path must equal the requested destination.
    std::vector<testing::ZipEntry> export_and_read(const ExportRequest& r) {
        auto result = write_export_bundle(r);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
        if (!result.ok()) return {};
        EXPECT_EQ(result.value(), r.dest.string());
        return read_zip(r.dest.string(), read_file(r.dest));
    }
    // The pointer refers into the given vector and is valid only as long as that vector lives; it
    // is null when no entry has the name.
    static const testing::ZipEntry* entry(const std::vector<testing::ZipEntry>& es, const std::string& name) {
        for (const auto& e : es)
            if (e.name == name) return &e;
        return nullptr;
    }
    static json manifest(const std::vector<testing::ZipEntry>& es) {
        return json::parse(entry(es, "manifest.json")->content);
    }
    void salt_file(const std::string& bytes) { write_file(diag_ / "redaction.salt", bytes); }

    TempDir dir_;
    fs::path diag_;
};

TEST_F(Bundle, EntriesOrderDatesCompressionAndInventory) {
    write_file(diag_ / "velmo-web.log", "{\"web\":1}\n");
    write_file(diag_ / "velmo-rust.log", "{\"launch_id\":\"aaa\"}\n");
    write_file(diag_ / "velmo-rust.log.1", "{\"old\":1}\n");
    write_file(diag_ / "velmo-python.log", std::string(5000, 'p'));
    write_file(diag_ / "velmo-rust.log.corrupt-1700000000", "hello\n");
    salt_file(std::string(32, 's'));
    fs::create_directories(diag_ / "velmo-folder.log");  // not a regular file

    const auto r = request();
    const auto es = export_and_read(r);
    std::vector<std::string> names;
    for (const auto& e : es) names.push_back(e.name);
    // The logs were written web first and python last, yet they are expected in name order,
    // between the manifest and the two JSON entries. The salt, the corrupt log and the folder must
    // not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "logs/velmo-python.log",
                                               "logs/velmo-rust.log", "logs/velmo-rust.log.1",
                                               "logs/velmo-web.log", "config.redacted.json", "health.json"}));
    const std::string raw = read_file(r.dest);
    for (const auto& e : es) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        // ZipEntry starts its time, date and extra-length fields at 0xFFFF, so a header that was
        // never read cannot pass for a zero.
        EXPECT_EQ(e.dos_time, 0u) << e.name;
        // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day in
        // the low five bits, so year 0, month 1, day 1 gives 33.
        EXPECT_EQ(e.dos_date, (1u << 5) | 1u) << e.name;  // 1980-01-01
        // The stored stream is exactly what deflate at level 6 makes of the content.
        const std::size_t data_at = e.local_offset + 30 + testing::rd16(raw, e.local_offset + 26) +
                                    testing::rd16(raw, e.local_offset + 28);
        // The data follows a fixed 30-byte local header, the name and the extra field. The two
        // lengths are read from offsets 26 and 28 of the local header itself, since it may differ
        // from the central directory.
        EXPECT_EQ(raw.substr(data_at, e.compressed_size), raw_deflate(e.content, 6)) << e.name;
        // No extra fields, in the local header or the central directory.
        EXPECT_EQ(testing::rd16(raw, e.local_offset + 28), 0u) << e.name;
        EXPECT_EQ(e.central_extra, 0u) << e.name;
    }
    EXPECT_EQ(entry(es, "logs/velmo-python.log")->content, std::string(5000, 'p'));
    // Compared as text, not as parsed JSON, which also fixes the two-space indent and the absence
    // of a final newline.
    EXPECT_EQ(entry(es, "health.json")->content, "{\n  \"unreachable\": true\n}");
    // No config.json was written in this test, and the entry is still present as an empty object.
    EXPECT_EQ(entry(es, "config.redacted.json")->content, "{}");
    // The temporary archive next to the destination must be gone once the export has succeeded.
    EXPECT_FALSE(fs::exists(dir_ / "bundle.zip.partial"));

    const auto m = manifest(es);
    EXPECT_EQ(m["schema_version"], 1);
    EXPECT_EQ(m["app_version"], "0.1.0");
    EXPECT_EQ(m["build_variant"], "search");
    EXPECT_EQ(m["updater_channel"], "stable");
    EXPECT_EQ(m["platform"]["os_version"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(m["device"]["device"], "unknown");
    EXPECT_EQ(m["device"]["gpu_class"], "");
    EXPECT_EQ(m["aggregates"]["files_indexed"], 0);
    EXPECT_EQ(m["aggregates"]["fts5_rows"], 0);
    // The id found in the log comes first and the running process's own id last. Two plain strings
    // in braces make a JSON array here, because the elements are not key and value pairs.
    EXPECT_EQ(m["launches"]["included"], (json{"aaa", launch_id()}));
    EXPECT_EQ(m["launches"]["selected"], launch_id());
    EXPECT_EQ(m["diagnostics_health"], (json{{"dropped_events", 0}, {"degraded_reason", nullptr}}));
    // The flag is expected to be false although this test wrote a 32-byte redaction.salt, so it
    // does not simply tell whether that file exists.
    EXPECT_EQ(m["redaction"], (json{{"scheme", "hmac-sha256/8"}, {"salt_present", false}}));
    // Only the four logs are listed, not the manifest, config or health entries. This is an ASSERT
    // because the next lines index into the array.
    ASSERT_EQ(m["included_files"].size(), 4u);
    EXPECT_EQ(m["included_files"][0]["path"], "logs/velmo-python.log");
    EXPECT_EQ(m["included_files"][0]["bytes"], 5000);
    EXPECT_EQ(m["included_files"][0]["sha256"], sha256_hex(std::string(5000, 'p')));
    EXPECT_EQ(m["excluded"], (json{"audio", "database", "faiss_index", "caches", "raw_config",
                                   "redaction_salt", "env_values", "queries"}));

    const std::string text = entry(es, "manifest.json")->content;
    EXPECT_NE(text.back(), '\n');
    // Everything outside the file list takes 16 lines and each log adds one. With no logs the list
    // still holds one blank line, which gives the 17 lines of the next test.
    EXPECT_EQ(lines_of(text).size(), 16u + 4u);
    EXPECT_EQ(lines_of(text)[13], "    {\"path\":\"logs/velmo-python.log\",\"bytes\":5000,\"sha256\":\"" +
                                      sha256_hex(std::string(5000, 'p')) + "\"},");
}

TEST_F(Bundle, ManifestLayoutWithoutLogs) {
    // SetUp created the folder; removing it shows that an export succeeds with no diagnostics
    // directory at all.
    fs::remove_all(diag_);
    const auto es = export_and_read(request());
    const std::string text = entry(es, "manifest.json")->content;
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "{");
    EXPECT_EQ(lines[1], "  \"schema_version\": 1,");
    EXPECT_EQ(lines[6],
              "  \"platform\": {\"os\": \"linux\", \"os_version\": \"Debian GNU/Linux 12 (bookworm)\", "
              "\"arch\": \"x86_64\"},");
    // With no log to read earlier ids from, the current launch is the only one included and also
    // the selected one.
    EXPECT_EQ(lines[8], "  \"launches\": {\"included\": [\"" + launch_id() + "\"], \"selected\": \"" +
                            launch_id() + "\"},");
    EXPECT_EQ(lines[12], "  \"included_files\": [");
    // An empty file list leaves a blank line between its brackets.
    EXPECT_EQ(lines[13], "");
    EXPECT_EQ(lines[14], "  ],");
    EXPECT_EQ(lines[15],
              "  \"excluded\": "
              "[\"audio\",\"database\",\"faiss_index\",\"caches\",\"raw_config\",\"redaction_salt\",\"env_"
              "values\",\"queries\"]");
    EXPECT_EQ(lines[16], "}");
    // The manifest, the configuration and the health answer are written even when there are no
    // logs.
    EXPECT_EQ(es.size(), 3u);
}

TEST_F(Bundle, ManifestTextsEscapeQuotesBackslashesControlsAndDel) {
    ExportManifest m;
    // Covers a quote, a backslash, a newline, a tab, control 0x01, DEL and the byte 0xFF, which
    // can never occur in UTF-8. DEL is expected as an escape although JSON allows it raw, and 0xFF
    // becomes U+FFFD, the bytes EF BF BD.
    m.os_version = "Name \"quoted\" \\ back\nslash\x01\x7f\t\xff";
    const std::string text = write_manifest_json(m, {});
    EXPECT_NE(
        text.find("\"os_version\": \"Name \\\"quoted\\\" \\\\ back\\nslash\\u0001\\u007f\\t\xEF\xBF\xBD\""),
        std::string::npos)
        << text;
    // With exceptions turned off, parse reports bad text through a discarded value instead of
    // throwing.
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
}

TEST_F(Bundle, FailuresLeaveDestUntouched) {
    ExportRequest missing = request();
    missing.dest = dir_ / "no-such-folder" / "bundle.zip";
    auto r = write_export_bundle(missing);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(r.error().rfind("create zip: ", 0), 0u) << r.error();
    // The exporter must not create a missing parent folder on its own.
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));

    ExportRequest blocked = request();
    write_file(blocked.dest, "previous bundle");
    // A directory holding the temporary name makes creating the archive fail, while the earlier
    // bundle at the destination has to survive.
    fs::create_directories(dir_ / "bundle.zip.partial");
    auto b = write_export_bundle(blocked);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().rfind("create zip: ", 0), 0u) << b.error();
    EXPECT_EQ(read_file(blocked.dest), "previous bundle");
}

// The archive is written out when it is closed: a write that fails there names the entry whose
// content it was writing, or the archive's end after the last entry.
TEST_F(Bundle, WriteFailuresAtCloseNameWhatFailed) {
    // A trial export measures the size of a complete bundle. The inputs stay the same afterwards,
    // so the size serves to place the second limit below.
    ExportRequest first = request();
    ASSERT_TRUE(write_export_bundle(first).ok());
    const auto size = fs::file_size(first.dest);
    fs::remove(first.dest);

    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored the write fails with an error instead, which is what the exporter has to report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // The manifest's data starts at byte 43, after a 30-byte header and a 13-character name, so a
    // limit of 100 cuts into it. Ten bytes short of the full size falls inside the 22-byte end
    // record, after the last entry.
    struct Case {
        rlim_t limit;
        std::string prefix;
    } cases[] = {{100, "zip manifest.json: "}, {size - 10, "finish zip: "}};
    for (const auto& k : cases) {
        ExportRequest r = request();
        write_file(r.dest, "previous bundle");
        rlimit tight = old;
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again.
        tight.rlim_cur = k.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
        auto result = write_export_bundle(r);
        // Restored before the result is looked at, so that neither test output nor the files of
        // the next round run into the limit.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        ASSERT_FALSE(result.ok()) << k.prefix;
        EXPECT_EQ(result.error().rfind(k.prefix, 0), 0u) << result.error();
        EXPECT_EQ(read_file(r.dest), "previous bundle");
        EXPECT_FALSE(fs::exists(dir_ / "bundle.zip.partial"));
    }
}

TEST_F(Bundle, PartialNameReplacesOrAddsTheExtension) {
    ExportRequest r = request();
    // A destination without an extension must be used exactly as given; export_and_read compares
    // the returned path with it.
    r.dest = dir_ / "bundle";
    const auto es = export_and_read(r);
    EXPECT_FALSE(es.empty());
    EXPECT_FALSE(fs::exists(dir_ / "bundle.zip.partial"));
    ExportRequest replace = request();
    // Reading entries back proves that the old file was replaced, since this plain text would not
    // open as a zip.
    write_file(replace.dest, "older bundle");
    EXPECT_FALSE(export_and_read(replace).empty());
}

TEST_F(Bundle, RedactedConfiguration) {
    const std::string salt(32, 'k');
    salt_file(salt);
    // The salt file's raw bytes are the key, so the test can work out each expected digest itself.
    const std::vector<unsigned char> key(salt.begin(), salt.end());
    write_file(
        dir_ / "data" / "config.json",
        json{
            {"data_dir", "/home/u/.local/share/velmo"},
            {"library_roots",
             json::array({"/home/u/Samples", json{{"path", "/mnt/sfx"}, {"name", "SFX"}, {"watch", true}}, 5,
                          json{{"path", 7}},
                          json{{"path", "/mnt/field"},
                               {"name", json{{"label", "Field takes from /home/u/Field"},
                                             {"/home/u/Field/a", json::array({"/home/u/Field/b"})}}}}})},
            {"theme", "dark"},
            {"last_export", "/home/u/Desktop/cut.wav"},
            {"nested", json{{"folders", json::array({"/srv/a/b"})}}},
        }
            .dump());
    // Both settings run over the same file: root names are dropped by default and kept, in
    // redacted form, when asked for.
    for (const bool include_names : {false, true}) {
        ExportRequest r = request();
        r.include_names = include_names;
        const auto es = export_and_read(r);
        const json config = json::parse(entry(es, "config.redacted.json")->content);
        EXPECT_FALSE(config.contains("data_dir"));
        const json roots = config["library_roots"];
        // Every root keeps its position, even the unusable ones, so the indexes below match the
        // order in the file.
        ASSERT_EQ(roots.size(), 5u);
        EXPECT_EQ(roots[0], (json{{"root_ref", "root#" + keyed_digest_hex(key, "/home/u/Samples")}}));
        EXPECT_EQ(roots[1]["root_ref"], "root#" + keyed_digest_hex(key, "/mnt/sfx"));
        EXPECT_EQ(roots[1]["watch"], true);
        EXPECT_EQ(roots[1].contains("name"), include_names);
        EXPECT_FALSE(roots[1].contains("path"));
        // A root that is neither text nor an object, here the number 5, becomes an empty object.
        EXPECT_EQ(roots[2], json::object());
        // A path that is not text still yields a root_ref, and the raw value 7 is not copied.
        EXPECT_EQ(roots[3], (json{{"root_ref", "root#" + keyed_digest_hex(key, "")}}));
        // A name that is kept is redacted like every other copied text, keys included.
        if (include_names) {
            EXPECT_EQ(roots[1]["name"], "SFX");
            const std::string a = "path#" + keyed_digest_hex(key, "/home/u/Field/a");
            EXPECT_EQ(roots[4]["name"],
                      (json{{"label", "Field takes from path#" + keyed_digest_hex(key, "/home/u/Field")},
                            {a, json::array({"path#" + keyed_digest_hex(key, "/home/u/Field/b")})}}));
        } else {
            EXPECT_FALSE(roots[4].contains("name"));
        }
        // Checked on the raw text for both settings, so a path left in a key or in the middle of a
        // sentence is caught too.
        EXPECT_EQ(entry(es, "config.redacted.json")->content.find("/home/u/Field"), std::string::npos);
        EXPECT_EQ(config["theme"], "dark");
        EXPECT_EQ(config["last_export"], "path#" + keyed_digest_hex(key, "/home/u/Desktop/cut.wav"));
        EXPECT_EQ(config["nested"]["folders"][0], "path#" + keyed_digest_hex(key, "/srv/a/b"));
        // Parsing and dumping again gives the same text only if the entry has a two-space indent
        // and sorted keys, as the JSON library's default object type writes them.
        EXPECT_EQ(entry(es, "config.redacted.json")->content, config.dump(2));
    }
}

TEST_F(Bundle, ConfigurationWithoutAnySalt) {
    write_file(dir_ / "data" / "config.json", json{{"library_roots", json::array({"/home/u/Samples"})},
                                                   {"last", "/home/u/x.wav"},
                                                   {"theme", "dark"},
                                                   {"by_folder", {{"/home/u/a/b", 1}}}}
                                                  .dump());
    // The temporary vector lives until the end of this full expression, so the pointer from
    // entry() is still valid while parse reads the content.
    const json config = json::parse(entry(export_and_read(request()), "config.redacted.json")->content);
    // Without a salt there is no key for a digest, so a fixed marker stands in for the reference.
    EXPECT_EQ(config["library_roots"][0]["root_ref"], "root#unavailable");
    EXPECT_EQ(config["last"], std::string(kOmittedText));
    EXPECT_EQ(config["theme"], "dark");
    // Keys that hold a path are replaced as well, while the value under them is kept.
    EXPECT_EQ(config["by_folder"], (json{{std::string(kOmittedText), 1}}));
}

TEST_F(Bundle, UnusableConfigurationsGiveAnEmptyObject) {
    // In turn: text that is not JSON, an array at the top level, invalid UTF-8 inside a string,
    // and library_roots that is not an array. Each one empties the whole configuration rather than
    // just the bad part.
    for (const std::string& bad :
         {std::string("not json"), std::string("[1,2]"), std::string("{\"a\":\"\xFF\"}"),
          std::string("{\"library_roots\":\"/x\"}")}) {
        write_file(dir_ / "data" / "config.json", bad);
        EXPECT_EQ(entry(export_and_read(request()), "config.redacted.json")->content, "{}") << bad;
    }
}

TEST_F(Bundle, LaunchIdsOfEarlierRuns) {
    std::string log;
    // Writes id-0 to id-24 with id-0 repeated after each, to show that repeats neither take up a
    // place nor change the order.
    for (int i = 0; i < 25; ++i) {
        log += "{\"ts\":\"x\",\"launch_id\":\"id-" + std::to_string(i) + "\"}\n";
        log += "{\"ts\":\"x\",\"launch_id\":\"id-0\"}\n";
    }
    log += "{\"launch_id\":\"unterminated\n";
    write_file(diag_ / "velmo-rust.log", log);
    const auto m = manifest(export_and_read(request()));
    const json included = m["launches"]["included"];
    // The first 20 distinct ids, id-0 to id-19, plus the current launch make 21; id-20 to id-24
    // fall past the cap.
    ASSERT_EQ(included.size(), 21u);
    EXPECT_EQ(included[0], "id-0");
    EXPECT_EQ(included[19], "id-19");
    EXPECT_EQ(included[20], launch_id());
    // In the log above the cap is already full when the unterminated line comes, so that case is
    // checked here by itself: an id without its closing quote is skipped.
    EXPECT_EQ(launch_ids_in_log("{\"launch_id\":\"a\"}\n{\"launch_id\":\"b", 20),
              (std::vector<std::string>{"a"}));
}

// One server answer with what the bundle must make of it: the JSON in health.json, and the count
// and device in the manifest. The piece value goes to OneShotServer along with the answer.
struct HealthCase {
    const char* name;
    std::string answer;
    std::size_t piece;
    json health;
    std::uint64_t files_indexed;
    std::string device;
};

TEST_F(Bundle, HealthAnswers) {
    const std::string data =
        R"({"success":true,"data":{"audio_files_count":120,"fts5_row_count":7,"device":"cpu"}})";
    // The first chunk is 58 bytes, 3a in hexadecimal, and the split falls inside the key
    // fts5_row_count, so the body parses only if the chunks are joined properly.
    const std::string chunked_body = "3a\r\n" + data.substr(0, 58) + "\r\n" +
                                     [&] {
                                         char size[16];
                                         // The data is 83 bytes long, so the second chunk has 25
                                         // and its size line reads 19 in hexadecimal. The
                                         // extension after the semicolon must be ignored.
                                         std::snprintf(size, sizeof size, "%zx", data.size() - 58);
                                         return std::string(size);
                                     }() +
                                     ";ext=1\r\n" + data.substr(58) + "\r\n0\r\n\r\n";
    const json full = json::parse(data);
    // The body decides, not the status: a 500 with a JSON body is kept, while HTML or a missing
    // header end counts as unreachable. The counts -1 and 1.5 stay visible in health.json but
    // become 0 in the manifest.
    const HealthCase cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + data, 0, full, 120, "cpu"},
        {"content-length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" + data +
             "trailing junk",
         0, full, 120, "cpu"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 7, full, 120,
         "cpu"},
        {"html", "HTTP/1.1 502 Bad Gateway\r\n\r\n<html>oops</html>", 0, json{{"unreachable", true}}, 0,
         "unknown"},
        {"error envelope", "HTTP/1.1 500 Internal\r\n\r\n{\"success\":false,\"error\":\"index locked\"}", 0,
         json{{"success", false}, {"error", "index locked"}}, 0, "unknown"},
        {"negative count", "HTTP/1.1 200 OK\r\n\r\n{\"audio_files_count\":-1,\"device\":5}", 0,
         json{{"audio_files_count", -1}, {"device", 5}}, 0, "unknown"},
        {"fractional count", "HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"audio_files_count\":1.5}}", 0,
         json{{"data", {{"audio_files_count", 1.5}}}}, 0, "unknown"},
        {"no header end", "HTTP/1.1 200 OK\r\n", 0, json{{"unreachable", true}}, 0, "unknown"},
    };
    for (const auto& c : cases) {
        OneShotServer server(c.answer, c.piece);
        const auto es = export_and_read(request(server.port()));
        // The whole request is fixed, including a Host line without the port and the bearer token
        // from request().
        EXPECT_EQ(server.request(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                        std::string(64, 'a') + "\r\nConnection: close\r\n\r\n");
        ASSERT_FALSE(es.empty()) << c.name;
        EXPECT_EQ(json::parse(entry(es, "health.json")->content), c.health) << c.name;
        const auto m = manifest(es);
        EXPECT_EQ(m["aggregates"]["files_indexed"], c.files_indexed) << c.name;
        EXPECT_EQ(m["device"]["device"], c.device) << c.name;
    }
}

TEST_F(Bundle, SilentOrClosedSidecarIsUnreachable) {
    // Nothing listens on a port that was just released.
    std::uint16_t closed_port;
    {
        // Lives only within this block, so the port is released before fetch_health tries it.
        OneShotServer probe("");
        closed_port = probe.port();
    }
    EXPECT_EQ(fetch_health(closed_port, "t", std::chrono::milliseconds(300)), (json{{"unreachable", true}}));

    // A sidecar that answers the header and then stalls: the read times out and what came is used.
    OneShotServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":", 0,
                          std::chrono::milliseconds(400));
    // The 150 ms timeout runs out well before the 400 ms stall does. The fragment that arrived is
    // not complete JSON, so the outcome is the same as for a closed port.
    EXPECT_EQ(fetch_health(stalled.port(), "t", std::chrono::milliseconds(150)),
              (json{{"unreachable", true}}));
}

TEST(HttpAnswerBody, Forms) {
    struct Case {
        std::string raw;
        std::string body;
    };
    // Covers the ways a body can end: a blank line, Content-Length in either letter case, or the
    // final chunk. When the data stops early the part received is returned, and an unreadable
    // chunk size or a missing header end gives an empty body.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n{}", "{}"},
        {"HTTP/1.1 200 OK\r\n\r\n{}\r\n\r\nmore", "{}"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}xyz", "{}"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "{}"},
        {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", "{}"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n5\r\n", "{}"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}", ""},
        {"garbage", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(http_answer_body(c.raw), c.body) << c.raw;
}

TEST(ExportableLogNames, Table) {
    struct Case {
        const char* name;
        bool ok;
    };
    // Both ends of the name count: velmo-notes.txt has the prefix but is no log, and a numbered
    // rotation suffix is accepted while a corrupt one is not.
    const Case cases[] = {{"velmo-rust.log", true},
                          {"velmo-rust.log.5", true},
                          {"velmo-web.log", true},
                          {"velmo-python.log", true},
                          {"velmo-python.log.1", true},
                          {"redaction.salt", false},
                          {"velmo-rust.log.corrupt-1700000000", false},
                          {"rust.log", false},
                          {"velmo-notes.txt", false}};
    for (const auto& c : cases) EXPECT_EQ(is_exportable_log_name(fs::path("/d") / c.name), c.ok) << c.name;
    // A path ending in a slash has an empty file name, which must be refused.
    EXPECT_FALSE(is_exportable_log_name(fs::path("/d/")));
}

}  // namespace
}  // namespace velmo::diagnostics
